#!/usr/bin/env bash
# The shell cannot be built here for Windows (Qt WebEngine needs MSVC), but its code is the same
# on both systems: everything it asks of the libraries below it must exist in their Windows
# builds, or the Windows program would not link. This reads what the shell's Linux library
# leaves for other libraries to define (in the kf namespace) and checks that the Windows
# libraries define each of them. It also checks that the shell installs updates through the one
# install entry, and that its Windows side is there.
#   shell_windows_symbols_test.sh <nm> <libkf_shell.a> <windows nm> <windows library>...
set -uo pipefail
nm_host="$1"
shell_lib="$2"
nm_win="$3"
shift 3

if [ ! -s "$shell_lib" ]; then
  echo "FAIL: the shell's library $shell_lib is missing: build the dev preset first" >&2
  exit 1
fi

# Names as both systems spell them. Windows's long is 32 bits, so the 64-bit integers that are
# long on Linux (size_t, intptr_t, the clock's counts) are long long there; the JSON library's
# inline namespace carries its version, which may differ between the two builds.
same_spelling() {
  sed -E 's/long long/long/g; s/\b([0-9]+)ll\b/\1l/g; s/\b([0-9]+)ull\b/\1ul/g; s/json_abi_v[0-9_]+/json_abi/g'
}

dir="$(mktemp -d "${TMPDIR:-/tmp}/kf-symbols.XXXXXXXX")"
trap 'rm -rf "$dir"' EXIT

# Defined symbols, one demangled name a line (nm -C puts "address type name").
defined() { "$1" -C --defined-only "${@:2}" 2>/dev/null | sed -nE 's/^[0-9a-fA-F]+ [A-Za-z] //p'; }

if ! "$nm_host" -C --undefined-only "$shell_lib" >"$dir/undefined.raw" 2>"$dir/nm.err"; then
  echo "FAIL: $nm_host cannot read $shell_lib: $(cat "$dir/nm.err")" >&2
  exit 1
fi
sed -nE 's/^ *U (.*)$/\1/p' "$dir/undefined.raw" | grep -E '(^| )kf::' | sort -u >"$dir/undefined"
defined "$nm_host" "$shell_lib" | sort -u >"$dir/own"
comm -23 "$dir/undefined" "$dir/own" | same_spelling | sort -u >"$dir/needed"
defined "$nm_win" "$@" | same_spelling | sort -u >"$dir/windows"

needed="$(wc -l <"$dir/needed")"
if [ "$needed" -eq 0 ] || [ ! -s "$dir/windows" ]; then
  echo "FAIL: nothing to compare: the shell needs $needed names, the Windows libraries define $(wc -l <"$dir/windows")" >&2
  exit 1
fi

failures=0
missing="$(comm -23 "$dir/needed" "$dir/windows")"
if [ -n "$missing" ]; then
  echo "FAIL: the shell uses these, which no Windows library defines:" >&2
  echo "$missing" >&2
  failures=1
fi
for entry in 'kf::update::install_release_and_exit(' 'kf::update::tidy_update_folders('; do
  grep -qF "$entry" "$dir/needed" || { echo "FAIL: the shell does not call ${entry%(}" >&2; failures=1; }
  grep -qF "$entry" "$dir/windows" || { echo "FAIL: no Windows library defines ${entry%(}" >&2; failures=1; }
done
[ "$failures" -eq 0 ] || exit 1
echo "all $needed names the shell uses are defined for Windows"
