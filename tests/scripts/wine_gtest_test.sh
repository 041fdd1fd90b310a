#!/usr/bin/env bash
# The verdict of a Windows test run under Wine comes from GoogleTest's own report, never from
# the exit code Wine hands back: a probe program's tests end in every way (pass, skip, fail,
# fail and then crash, crash, end the program midway, a result that disagrees with the exit
# code) and the runner must call each as GoogleTest would.
#   wine_gtest_test.sh <runner> <probe.exe>
set -uo pipefail
runner="$1"
probe="$2"
failures=0
fail() { echo "FAIL [$1]: $2" >&2; failures=$((failures + 1)); }

# expect <name> <passed|failed> <text the output must hold, or ""> [env assignments...] -- <filter>
expect() {
  local name="$1" want="$2" holds="$3"; shift 3
  local envs=()
  while [ "$1" != "--" ]; do envs+=("$1"); shift; done
  shift
  local out code
  out="$(env "${envs[@]}" "$runner" "$probe" "--gtest_filter=$1" --gtest_also_run_disabled_tests 2>&1)"
  code=$?
  local got=passed
  [ "$code" -eq 0 ] || got=failed
  [ "$got" = "$want" ] || fail "$name" "reported $got (exit code $code), expected $want; output:
$out"
  if [ -n "$holds" ] && ! grep -qF -- "$holds" <<<"$out"; then
    fail "$name" "the output does not say \"$holds\"; output:
$out"
  fi
}

expect passes passed "" -- Probe.Passes
# ctest marks a test skipped by GoogleTest's own line.
expect skips passed "[  SKIPPED ] Probe.Skips" -- Probe.Skips
expect fails failed "failed on purpose" -- Probe.Fails
expect fails-then-crashes failed "left no complete report" -- Probe.FailsThenCrashes
expect crashes failed "left no complete report" -- Probe.CrashesAtOnce
expect ends-midway failed "left no complete report" -- Probe.EndsTheProgramMidway
expect no-test-ran failed "no test ran" -- Probe.NoSuchTest
# The exit code says the opposite of the result: the result wins.
expect passes-exit-3 passed "" KF_PROBE_EXIT_CODE=3 -- Probe.Passes
expect fails-exit-0 failed "1 of 1 failed: Probe.Fails" KF_PROBE_EXIT_CODE=0 -- Probe.Fails
expect mixed failed "1 of 2 failed" -- "Probe.Passes:Probe.Fails"

# ctest's discovery lists the tests through the same runner.
listing="$("$runner" "$probe" --gtest_list_tests 2>&1 | tr -d '\r')" || fail listing "the listing failed: $listing"
for t in Passes Skips FailsThenCrashes; do
  grep -q "^  $t\$" <<<"$listing" || fail listing "Probe.$t is not listed: $listing"
done

[ "$failures" -eq 0 ] || exit 1
echo "all verdicts as GoogleTest gave them"
