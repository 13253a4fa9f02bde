#!/bin/sh
# Runs a test program as an ordinary user (root passes every permission check), with a home, a
# temporary folder and a configuration folder of its own that it may write. As root it drops to
# nobody (uid and gid 65534, no supplementary groups) first.
set -eu

work=$(mktemp -d "${TMPDIR:-/tmp}/vellumark-unprivileged-XXXXXX")
cleanup() {
    # The program may leave folders it made read-only.
    chmod -R u+rwx "$work" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
mkdir "$work/home" "$work/tmp" "$work/config" "$work/runtime"
chmod 0700 "$work/runtime"

if [ "$(id -u)" = 0 ]; then
    chown -R 65534:65534 "$work"
    set -- setpriv --reuid=65534 --regid=65534 --clear-groups -- "$@"
fi

status=0
HOME="$work/home" TMPDIR="$work/tmp" XDG_CONFIG_HOME="$work/config" XDG_RUNTIME_DIR="$work/runtime" \
    "$@" || status=$?
exit "$status"
