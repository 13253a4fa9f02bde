#!/usr/bin/env bash
# unit_test.sh UNIT PROGRAM MANDIR INSTALLED
#     UNIT starts INSTALLED, the path the program is installed at; systemd-analyze verify on a copy
#     of it whose ExecStart runs PROGRAM, the build's manual pages on MANPATH (it checks the
#     Documentation= page too): no finding at all. It listens on loopback only, as systemd lets it.
set -euo pipefail
unit=$1 program=$2 mandir=$3 installed=$4
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
name=$(basename "$unit")
grep -qF "ExecStart=$installed " "$unit" || { echo "FAIL: $name does not start $installed" >&2; exit 1; }
# This machine only, until a drop-in opens it.
for line in "ExecStart=$installed --listen 127.0.0.1 " IPAddressDeny=any IPAddressAllow=localhost; do
    grep -q "^$line" "$unit" || { echo "FAIL: $name has no line starting with $line" >&2; exit 1; }
done
sed "s|^ExecStart=$installed |ExecStart=$program |" "$unit" >"$tmp/$name"
status=0
out=$(MANPATH=$mandir systemd-analyze verify "$tmp/$name" 2>&1) || status=$?
if ((status != 0)) || [[ -n "$out" ]]; then
    echo "FAIL: systemd-analyze verify $name (exit status $status):" >&2
    echo "$out" >&2
    exit 1
fi
echo "systemd-analyze verify: $name is clean"
