#!/bin/bash
# Signs the Windows updater tests' packages with a key made afresh for each build (the tests
# run under Wine, where minisign is not): the stand-in installer, and a file that is no program
# at all, both as version 9.0.0.
set -euo pipefail
installer=$1
out=$2
rm -rf "$out"
mkdir -p "$out"
minisign -G -W -p "$out/release.pub" -s "$out/release.key" >/dev/null </dev/null
base64 -w0 "$out/release.pub" >"$out/release.pub.b64"
cp "$installer" "$out/installer.exe"
printf 'this is not a program\n%.0s' {1..200} >"$out/not-a-program.exe"
for f in installer.exe not-a-program.exe; do
  minisign -S -s "$out/release.key" -m "$out/$f" -t "version:9.0.0" >/dev/null </dev/null
done
rm "$out/release.key"
