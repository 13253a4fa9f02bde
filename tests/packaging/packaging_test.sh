#!/usr/bin/env bash
# packaging_test.sh validate DATA_DIR
#     The desktop entry and the AppStream record pass their validators without a remark.
# packaging_test.sh deb CPACK BUILD_DIR DATA_DIR VERSION
#     CPACK -G DEB of the build, unpacked into a temporary root: the files are where the desktop
#     looks for them, and the control file depends on what the programs need at run time.
set -euo pipefail

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

validate() {
    local data=$1 out metainfo
    out=$(desktop-file-validate "$data/vellumark.desktop" 2>&1) || fail "desktop-file-validate failed"
    [[ -z "$out" ]] && echo "desktop-file-validate: vellumark.desktop is clean" || fail "desktop-file-validate: $out"

    metainfo=("$data"/*.metainfo.xml)
    [[ ${#metainfo[@]} -eq 1 && -f ${metainfo[0]} ]] || { fail "expected one metainfo file in $data"; return; }
    appstreamcli validate --no-net --strict "${metainfo[0]}" || fail "appstreamcli rejects ${metainfo[0]##*/}"
}

deb() {
    local cpack=$1 build=$2 data=$3 version=$4
    tmp=$(mktemp -d) # global: the trap runs after this function has returned
    trap 'rm -rf "$tmp"' EXIT

    if ! "$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/out" >"$tmp/cpack.log" 2>&1; then
        cat "$tmp/cpack.log" >&2
        fail "cpack -G DEB failed"
        return
    fi
    local debs=("$tmp"/out/*.deb)
    [[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || { fail "expected one .deb, got: ${debs[*]}"; return; }
    local package=${debs[0]}
    echo "built ${package##*/}"

    local root=$tmp/root
    dpkg-deb -x "$package" "$root"

    # Control fields.
    [[ "$(dpkg-deb -f "$package" Package)" == vellumark ]] || fail "Package is not vellumark"
    [[ "$(dpkg-deb -f "$package" Version)" == "$version" ]] || fail "Version is not $version"
    [[ "$(dpkg-deb -f "$package" Section)" == devel ]] || fail "Section is not devel"
    [[ -n "$(dpkg-deb -f "$package" Maintainer)" ]] || fail "no Maintainer"
    local depends names
    depends=$(dpkg-deb -f "$package" Depends)
    echo "Depends: $depends"
    names=$(tr ',|' '\n\n' <<<"$depends" | sed -e 's/(.*)//' -e 's/[[:space:]]//g' -e 's/:.*//')
    for needed in libqt6widgets6 qt6-qpa-plugins libqt6svg6; do
        grep -qx "$needed" <<<"$names" || fail "Depends lacks $needed"
    done

    # The files, where the desktop and vellumark-replay look for them.
    for program in vellumark vellumark-replay; do
        [[ -f "$root/usr/bin/$program" && -x "$root/usr/bin/$program" ]] || fail "no program usr/bin/$program"
    done
    local desktop=$root/usr/share/applications/vellumark.desktop
    local icon=$root/usr/share/icons/hicolor/scalable/apps/vellumark.svg
    local metainfo_name
    metainfo_name=$(basename "$data"/*.metainfo.xml)
    local metainfo=$root/usr/share/metainfo/$metainfo_name
    for file in "$desktop" "$icon" "$metainfo"; do
        [[ -f "$file" ]] || fail "no file ${file#"$root"/}"
    done
    if [[ -f "$desktop" ]]; then
        local exec icon_name
        exec=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$desktop")
        [[ -x "$root/usr/bin/$exec" ]] || fail "the desktop entry starts '$exec', which is not in usr/bin"
        icon_name=$(sed -n 's/^Icon=//p' "$desktop")
        [[ -f "$root/usr/share/icons/hicolor/scalable/apps/$icon_name.svg" ]] ||
            fail "the desktop entry's icon '$icon_name' is not installed"
    fi
    if [[ -f "$metainfo" ]]; then
        grep -q '<launchable type="desktop-id">vellumark.desktop</launchable>' "$metainfo" ||
            fail "the metainfo does not launch vellumark.desktop"
    fi

    local examples=$root/usr/share/vellumark/examples
    local expected actual
    expected=$(cd "$data/examples" && ls)
    actual=$(cd "$examples" 2>/dev/null && ls) || true
    [[ -n "$expected" && "$actual" == "$expected" ]] || fail "examples: expected [$expected], got [$actual]"
    for example in $expected; do
        cmp -s "$data/examples/$example" "$examples/$example" || fail "example $example differs from the sources"
    done

    # Nothing else: no headers, static libraries or test programs.
    local stray
    stray=$(cd "$root" && find . -type f | sed 's|^\./||' |
        grep -vE '^usr/bin/vellumark(-replay)?$|^usr/share/(applications|icons|metainfo|vellumark/examples|doc)/' || true)
    [[ -z "$stray" ]] || fail "unexpected files in the package: $stray"
}

case "${1:-}" in
validate) validate "$2" ;;
deb) deb "$2" "$3" "$4" "$5" ;;
*)
    echo "usage: $0 validate DATA_DIR | deb CPACK BUILD_DIR DATA_DIR VERSION" >&2
    exit 2
    ;;
esac

if ((failures > 0)); then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "all checks passed"
