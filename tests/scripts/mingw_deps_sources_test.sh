#!/usr/bin/env bash
# scripts/build-mingw-deps adds source entries mirroring the machine's binary package sources.
# Each case is an apt configuration folder laid out as a machine may have it; the script runs
# against a scratch copy and must write the matching deb-src entries (or refuse with its sentence).
set -euo pipefail
script="$1/scripts/build-mingw-deps"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() { echo "FAIL [$1]: $2" >&2; failures=$((failures + 1)); }

deb822='Types: deb
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg'
oneline='# a comment
deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian bookworm main
  deb http://deb.debian.org/debian-security bookworm-security main
deb-src http://example.invalid/already source'

# run_case <name> <expect: deb822|oneline|both|none> <files...>: files are "path=content".
run_case() {
  local name="$1" expect="$2"; shift 2
  local root="$scratch/$name"
  mkdir -p "$root/sources.list.d"
  local spec
  for spec in "$@"; do
    printf '%s\n' "${spec#*=}" >"$root/${spec%%=*}"
  done
  local out rc=0
  out="$(KF_APT_DIR="$root" bash "$script" --source-entries-only 2>&1)" || rc=$?
  local src="$root/sources.list.d/kelpford-src.sources" list="$root/sources.list.d/kelpford-src.list"
  case "$expect" in
    none)
      [ "$rc" -ne 0 ] || fail "$name" "exit 0 with no package sources"
      grep -q "names no package sources" <<<"$out" || fail "$name" "no sentence saying why: $out"
      [ ! -e "$src" ] && [ ! -e "$list" ] || fail "$name" "wrote source entries from nothing"
      return ;;
  esac
  [ "$rc" -eq 0 ] || { fail "$name" "exit $rc: $out"; return; }
  if [ "$expect" = deb822 ] || [ "$expect" = both ]; then
    grep -qx 'Types: deb-src' "$src" || fail "$name" "no deb-src stanza in $(cat "$src" 2>/dev/null)"
    grep -qx 'URIs: http://deb.debian.org/debian' "$src" || fail "$name" "stanza lost its archive"
    grep -qx 'Suites: bookworm bookworm-updates' "$src" || fail "$name" "stanza lost its suites"
  else
    [ ! -e "$src" ] || fail "$name" "a deb822 source file from no deb822 sources"
  fi
  if [ "$expect" = oneline ] || [ "$expect" = both ]; then
    grep -qx 'deb-src \[signed-by=/usr/share/keyrings/debian-archive-keyring.gpg\] http://deb.debian.org/debian bookworm main' "$list" ||
      fail "$name" "one-line entry not mirrored: $(cat "$list" 2>/dev/null)"
    grep -qx 'deb-src http://deb.debian.org/debian-security bookworm-security main' "$list" ||
      fail "$name" "indented entry not mirrored"
    [ "$(grep -c . "$list")" -eq 2 ] || fail "$name" "comments or existing deb-src lines copied: $(cat "$list")"
  else
    [ ! -e "$list" ] || fail "$name" "a one-line source file from no one-line sources"
  fi
  # Running again replaces what it wrote instead of mirroring its own entries.
  KF_APT_DIR="$root" bash "$script" --source-entries-only >/dev/null 2>&1 || fail "$name" "second run failed"
  if [ -e "$src" ] && [ "$(grep -c '^Types:' "$src")" -ne 1 ]; then fail "$name" "second run doubled the stanzas"; fi
}

run_case deb822-only deb822 "sources.list.d/debian.sources=$deb822"
run_case sources-list-only oneline "sources.list=$oneline"
run_case list-d-only oneline "sources.list.d/debian.list=$oneline"
run_case both both "sources.list.d/debian.sources=$deb822" "sources.list=$oneline"
run_case none none
run_case only-comments none "sources.list=# nothing here"

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "build-mingw-deps source entries: every layout handled"
