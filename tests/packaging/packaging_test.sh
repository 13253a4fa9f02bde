#!/usr/bin/env bash
# packaging_test.sh validate SOURCE_DIR VERSION
#     The desktop entry and the AppStream record pass their validators without a remark; the
#     licence, the Debian copyright file and the changelog agree with each other and the version.
# packaging_test.sh build CMAKE CPACK SOURCE_DIR RELEASE_DIR OUT_DIR GENERATOR CXX
#     The packages the other modes check, from a release build of their own in RELEASE_DIR (made
#     or brought up to date here, whatever the build the tests run in: debug or a sanitizer's):
#     every compile command of it optimises and carries the hardening flags; then CPACK -G DEB of
#     it into OUT_DIR (emptied first).
# packaging_test.sh deb OUT_DIR SOURCE_DIR VERSION
#     Every package unpacked into a temporary root: exactly the expected packages, each with the
#     files Debian asks of every package, its own files where the desktop looks for them, and a
#     control file that depends on what the programs need at run time; every program a PIE bound
#     at start (BIND_NOW) with a read-only relocation table (RELRO), the stack protector, and no
#     run path.
# packaging_test.sh lintian OUT_DIR
#     lintian finds no error, no warning and no hardening-* tag of any level in any package; every
#     override says why.
# packaging_test.sh prefix CMAKE BUILD_DIR
#     The collector installed under another prefix (into a temporary root): its service starts the
#     program there, which has no run path.
# packaging_test.sh runpath BUILD_DIR [SKIP_DIR]
#     No program or library of the build tree (but those under SKIP_DIR) has a run path with an
#     empty or a relative entry, which would make the loader look in the current folder.
# packaging_test.sh manpage PROGRAM MANPAGE
#     Every option that PROGRAM --help lists is in its manual page, which man renders cleanly.
set -euo pipefail

# The packages the build makes; each is checked by check_<package> (dashes as underscores).
packages=(vellumark vellumark-collect)

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

validate() {
    local source=$1 version=$2 data=$1/data debian=$1/packaging/debian out metainfos
    out=$(desktop-file-validate "$data/vellumark.desktop" 2>&1) || fail "desktop-file-validate failed"
    [[ -z "$out" ]] && echo "desktop-file-validate: vellumark.desktop is clean" || fail "desktop-file-validate: $out"

    metainfos=("$data"/*.metainfo.xml)
    [[ ${#metainfos[@]} -eq 1 && -f ${metainfos[0]} ]] || { fail "expected one metainfo file in $data"; return; }
    appstreamcli validate --no-net --strict "${metainfos[0]}" || fail "appstreamcli rejects ${metainfos[0]##*/}"
    grep -q '<project_license>MIT</project_license>' "${metainfos[0]}" || fail "the metainfo names no MIT project licence"
    grep -q "<release version=\"$version\"" "${metainfos[0]}" || fail "the metainfo has no release $version"

    # LICENSE: "MIT License", a blank line, the copyright line, a blank line, the text.
    local license=$source/LICENSE copyright=$debian/copyright
    [[ "$(sed -n 1p "$license")" == "MIT License" ]] || fail "LICENSE is not the MIT licence"
    local holder
    holder=$(sed -n 's/^Copyright (c) //p' "$license")
    [[ "$holder" == "2026 The Vellumark developers" ]] || fail "LICENSE names the holder '$holder'"
    # The machine-readable copyright file: its header, one paragraph for every file, and the
    # licence text of LICENSE as the continuation lines of its License field.
    [[ "$(sed -n 1p "$copyright")" == "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" ]] ||
        fail "copyright does not start with the Format field of the machine-readable format"
    grep -qx 'Upstream-Name: Vellumark' "$copyright" || fail "copyright has no Upstream-Name"
    local files
    files=$(awk -v RS= '/(^|\n)Files: \*(\n|$)/' "$copyright")
    grep -qx "Copyright: $holder" <<<"$files" || fail "copyright: the Files: * paragraph lacks 'Copyright: $holder'"
    grep -qx 'License: Expat' <<<"$files" || fail "copyright: the Files: * paragraph lacks 'License: Expat'"
    cmp -s <(sed -n '/^License: Expat$/,/^$/{/^License:/d;/^$/d;p}' "$copyright" | sed -e 's/^ //' -e 's/^\.$//') \
        <(tail -n +5 "$license") || fail "copyright: the Expat text differs from LICENSE"

    local changelog_version
    changelog_version=$(dpkg-parsechangelog -l "$debian/changelog" -S Version) || fail "dpkg-parsechangelog rejects the changelog"
    [[ "$changelog_version" == "$version" ]] || fail "the changelog's newest entry is $changelog_version, the project $version"
}

# The run path entries of an ELF file (RUNPATH and RPATH), one a line; nothing when it has none.
run_path_entries() {
    readelf -dW "$1" | sed -n 's/.*(\(RUNPATH\|RPATH\)).*\[\(.*\)\]$/\2/p' | tr ':' '\n'
}

# Whether the file is an ELF object (a program or a shared library).
is_elf() {
    [[ "$(head -c 4 "$1" 2>/dev/null | od -An -c | tr -d ' ')" == '177ELF' ]]
}

build() {
    local cmake=$1 cpack=$2 source=$3 release=$4 out=$5 generator=$6 cxx=$7
    # The environment's compiler flags are the packager's business, not this test's.
    if ! env -u CXXFLAGS -u CPPFLAGS -u LDFLAGS "$cmake" -S "$source" -B "$release" -G "$generator" \
        -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=Release -DCMAKE_COMPILE_WARNING_AS_ERROR=ON \
        -DVELLUMARK_BUILD_TESTS=OFF -DVELLUMARK_BUILD_BENCH=OFF >"$tmp/configure.log" 2>&1; then
        cat "$tmp/configure.log" >&2
        fail "the release build's configuration failed"
        return
    fi
    if ! "$cmake" --build "$release" --parallel "${CMAKE_BUILD_PARALLEL_LEVEL:-4}" >"$tmp/build.log" 2>&1; then
        tail -n 50 "$tmp/build.log" >&2
        fail "the release build failed"
        return
    fi
    echo "release build in $release"
    check_compile_flags "$release/compile_commands.json"

    rm -rf "$out"
    mkdir -p "$out"
    if ! "$cpack" -G DEB --config "$release/CPackConfig.cmake" -B "$out" >"$out/cpack.log" 2>&1; then
        cat "$out/cpack.log" >&2
        fail "cpack -G DEB failed"
        return
    fi
    ls "$out"/*.deb
}

# Every compile command optimises and carries Debian's hardening flags: the stack protector,
# position independent code, and fortify (which needs the optimiser).
check_compile_flags() {
    local commands=$1 count missing
    [[ -f "$commands" ]] || { fail "no $commands"; return; }
    count=$(grep -c '"command":' "$commands" || true)
    ((count > 0)) || { fail "no compile command in $commands"; return; }
    missing=$(grep '"command":' "$commands" | grep -vE -- '-O[23s]( |")' || true)
    missing+=$(grep '"command":' "$commands" | grep -v -- '-fstack-protector-strong' || true)
    missing+=$(grep '"command":' "$commands" | grep -v -- '-D_FORTIFY_SOURCE=2' || true)
    missing+=$(grep '"command":' "$commands" | grep -vE -- '-fPIE|-fPIC' || true)
    [[ -z "$missing" ]] || fail "compile commands without optimisation or a hardening flag: $(head -c 2000 <<<"$missing")"
    echo "$count compile commands optimise, with -fstack-protector-strong, -D_FORTIFY_SOURCE=2 and PIE"
}

# The hardening of one program that the package holds, and that it has no run path.
check_program_hardening() {
    # Each readelf's output is read whole: grep -q ending early would break its pipe (fatal
    # under pipefail).
    local program=$1 label=$2 dynamic headers symbols
    dynamic=$(readelf -dW "$program")
    headers=$(readelf -lW "$program")
    symbols=$(readelf --dyn-syms -W "$program")
    [[ "$(readelf -hW "$program" | sed -n 's/^ *Type: *\([A-Z]*\).*/\1/p')" == DYN ]] ||
        fail "$label: not a position independent executable"
    grep -qE 'FLAGS_1.*\bNOW\b' <<<"$dynamic" || fail "$label: not bound at start (no BIND_NOW)"
    grep -qE 'FLAGS_1.*\bPIE\b' <<<"$dynamic" || fail "$label: not marked PIE"
    grep -q GNU_RELRO <<<"$headers" || fail "$label: no read-only relocation table (RELRO)"
    grep -q '__stack_chk_fail' <<<"$symbols" || fail "$label: no stack protector"
    grep -qE '\((RUNPATH|RPATH)\)' <<<"$dynamic" && fail "$label: a run path: $(run_path_entries "$program" | tr '\n' ':')"
    return 0
}

# The package names of a Depends field, one a line, without versions and alternatives apart.
package_names() {
    tr ',|' '\n\n' <<<"$1" | sed -e 's/(.*)//' -e 's/[[:space:]]//g' -e 's/:.*//'
}

# The package's Section is $1; shows its Depends and sets names (the caller's) to the packages
# it names.
check_section_and_depends() {
    local section=$1 depends
    [[ "$(dpkg-deb -f "$package" Section)" == "$section" ]] || fail "$name: Section is not $section"
    depends=$(dpkg-deb -f "$package" Depends)
    echo "Depends: $depends"
    names=$(package_names "$depends")
}

# Checks of one package's own files; $root is the unpacked package, $package its file, and
# allowed (extended here) matches the files it may hold besides those of every package.
check_vellumark() {
    local names
    check_section_and_depends devel
    for needed in libqt6widgets6 qt6-qpa-plugins libqt6svg6; do
        grep -qx "$needed" <<<"$names" || fail "vellumark: Depends lacks $needed"
    done

    for program in vellumark vellumark-replay; do
        [[ -f "$root/usr/bin/$program" && -x "$root/usr/bin/$program" ]] || fail "vellumark: no program usr/bin/$program"
    done
    local desktop=$root/usr/share/applications/vellumark.desktop
    local icon=$root/usr/share/icons/hicolor/scalable/apps/vellumark.svg
    local metainfo_name
    metainfo_name=$(basename "$data"/*.metainfo.xml)
    local metainfo=$root/usr/share/metainfo/$metainfo_name
    for file in "$desktop" "$icon" "$metainfo"; do
        [[ -f "$file" ]] || fail "vellumark: no file ${file#"$root"/}"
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

    allowed+=('usr/bin/vellumark(-replay)?' 'usr/share/(applications|icons|metainfo|vellumark/examples)/.*')
}

# The collector: its program, its service (installed, not enabled: no maintainer script enables
# it) and its logrotate snippet, marked as a conffile; it depends on no Qt at all.
check_vellumark_collect() {
    local names
    check_section_and_depends admin
    grep -qx 'libc6' <<<"$names" || fail "vellumark-collect: Depends lacks libc6 (no shlibdeps?)"
    local qt
    qt=$(grep -E '^(libqt|qt6-|qt5-)' <<<"$names" || true)
    [[ -z "$qt" ]] || fail "vellumark-collect: depends on Qt: $qt"

    [[ -f "$root/usr/bin/vellumark-collect" && -x "$root/usr/bin/vellumark-collect" ]] ||
        fail "vellumark-collect: no program usr/bin/vellumark-collect"
    local unit=$root/usr/lib/systemd/system/vellumark-collect.service
    local logrotate=$root/etc/logrotate.d/vellumark-collect
    [[ -f "$unit" ]] || fail "vellumark-collect: no service usr/lib/systemd/system/vellumark-collect.service"
    [[ -f "$logrotate" ]] || fail "vellumark-collect: no logrotate snippet etc/logrotate.d/vellumark-collect"
    if [[ -f "$unit" ]]; then
        local exec
        exec=$(sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' "$unit")
        [[ -x "$root$exec" ]] || fail "the service starts '$exec', which is not in the package"
        grep -qx 'ExecStart=/usr/bin/vellumark-collect --listen 127.0.0.1 --json /var/lib/vellumark/reports.jsonl' "$unit" ||
            fail "the service does not write /var/lib/vellumark/reports.jsonl"
        for key in DynamicUser=yes ProtectSystem=strict StateDirectory=vellumark Restart=on-failure; do
            grep -qx "$key" "$unit" || fail "the service lacks $key"
        done
    fi
    if [[ -f "$logrotate" ]]; then
        grep -q '^/var/lib/vellumark/reports.jsonl {' "$logrotate" || fail "logrotate does not turn over reports.jsonl"
    fi

    local control=$tmp/control/$name
    mkdir -p "$control"
    dpkg-deb -e "$package" "$control"
    [[ "$(cat "$control/conffiles" 2>/dev/null)" == /etc/logrotate.d/vellumark-collect ]] ||
        fail "vellumark-collect: conffiles is not the logrotate snippet: $(cat "$control/conffiles" 2>/dev/null)"
    local script
    for script in preinst postinst prerm postrm; do
        [[ ! -e "$control/$script" ]] || fail "vellumark-collect: a $script script (the service is not to be enabled)"
    done

    allowed+=('usr/bin/vellumark-collect' 'usr/lib/systemd/system/vellumark-collect\.service'
        'etc/logrotate\.d/vellumark-collect')
}

# What Debian asks of every package: its name and version, the copyright file and the changelog
# in usr/share/doc/PACKAGE, a manual page for every program, and nothing but its own files.
check_package() {
    local name=$1 version=$2 arch
    arch=$(dpkg-deb -f "$package" Architecture)
    [[ "$(basename "$package")" == "${name}_${version}_${arch}.deb" ]] || fail "$name: file name $(basename "$package")"
    [[ "$(dpkg-deb -f "$package" Version)" == "$version" ]] || fail "$name: Version is not $version"
    [[ "$(dpkg-deb -f "$package" Source)" == "$(dpkg-parsechangelog -l "$debian/changelog" -S Source)" ]] ||
        fail "$name: Source is not the changelog's source"
    [[ -n "$(dpkg-deb -f "$package" Maintainer)" ]] || fail "$name: no Maintainer"
    local summary
    # sed reads to the end: head would stop early, and dpkg-deb, writing on, would fail on the
    # broken pipe (fatal under pipefail) whenever it had not finished before head ended.
    summary=$(dpkg-deb -f "$package" Description | sed -n 1p)
    [[ -n "$summary" && "$summary" != *"built using CMake"* ]] || fail "$name: no summary of its own: '$summary'"

    local doc=$root/usr/share/doc/$name
    cmp -s "$doc/copyright" "$debian/copyright" || fail "$name: usr/share/doc/$name/copyright is not packaging/debian/copyright"
    if gzip -t "$doc/changelog.gz" 2>/dev/null; then
        cmp -s <(gzip -dc "$doc/changelog.gz") "$debian/changelog" || fail "$name: changelog.gz is not packaging/debian/changelog"
        # gzip -9n: best compression (XFL 2), no time stamp and no file name (FLG 0).
        [[ "$(od -An -tx1 -j3 -N6 "$doc/changelog.gz" | tr -d ' \n')" == 000000000002 ]] ||
            fail "$name: changelog.gz is not compressed with gzip -9n"
    else
        fail "$name: no usable usr/share/doc/$name/changelog.gz"
    fi

    local program page
    for program in "$root"/usr/bin/*; do
        [[ -e "$program" ]] || continue
        check_program_hardening "$program" "$name: usr/bin/${program##*/}"
        page=$root/usr/share/man/man1/$(basename "$program").1.gz
        gzip -t "$page" 2>/dev/null || fail "$name: no manual page usr/share/man/man1/${page##*/} for usr/bin/${program##*/}"
        allowed+=("usr/share/man/man1/$(basename "$program")\\.1\\.gz")
    done

    allowed+=("usr/share/doc/$name/(copyright|changelog\\.gz)" "usr/share/lintian/overrides/$name")
    local pattern stray
    pattern="^($(
        IFS='|'
        echo "${allowed[*]}"
    ))\$"
    stray=$(cd "$root" && find . -type f | sed 's|^\./||' | grep -vE "$pattern" || true)
    [[ -z "$stray" ]] || fail "$name: unexpected files in the package: $stray"
}

deb() {
    local out=$1 source=$2 version=$3
    data=$source/data debian=$source/packaging/debian # global: the checks read them
    local built=() file name
    for file in "$out"/*.deb; do
        [[ -f "$file" ]] || continue
        name=$(dpkg-deb -f "$file" Package)
        built+=("$name")
        echo "built ${file##*/}"
        package=$file root=$tmp/root/$name allowed=() # global: the checks read them
        mkdir -p "$root"
        dpkg-deb -x "$package" "$root"
        if declare -F "check_${name//-/_}" >/dev/null; then
            "check_${name//-/_}"
        else
            fail "$name: no checks for this package (check_${name//-/_} in ${BASH_SOURCE[0]##*/})"
        fi
        check_package "$name" "$version"
    done
    local want have
    want=$(printf '%s\n' "${packages[@]}" | sort)
    have=$(printf '%s\n' "${built[@]}" | sort)
    [[ "$have" == "$want" ]] || fail "expected the packages [$(tr '\n' ' ' <<<"$want")], got [$(tr '\n' ' ' <<<"$have")]"
}

lintian_check() {
    local out=$1 debs=("$1"/*.deb)
    [[ -f ${debs[0]} ]] || { fail "no package in $out"; return; }
    local file name overrides
    for file in "${debs[@]}"; do
        name=$(dpkg-deb -f "$file" Package)
        # An override hides a finding; it stays only with the comment line above it that says why.
        if overrides=$(dpkg-deb --fsys-tarfile "$file" | tar -xOf - "./usr/share/lintian/overrides/$name" 2>/dev/null); then
            awk -v name="$name" '
                /^[[:space:]]*$/ { comment = 0; next }
                /^[[:space:]]*#/ { comment = 1; next }
                !comment { print name ": override without a comment saying why: " $0; bad = 1 }
                END { exit bad }' <<<"$overrides" >&2 || fail "$name: lintian overrides without a reason"
        fi
    done
    # Info tags are shown for the log, and overrides (O:); errors and warnings fail, and so does
    # a hardening tag of any level.
    local status=0 hardening
    lintian --display-info --show-overrides --fail-on error,warning "${debs[@]}" >"$tmp/lintian.log" 2>&1 || status=$?
    grep -v 'running with root privileges is not recommended' "$tmp/lintian.log" || true
    ((status == 0)) || fail "lintian reports errors or warnings (exit status $status)"
    hardening=$(grep -E '^[EWIPX]: [^ ]+: hardening-' "$tmp/lintian.log" || true)
    [[ -z "$hardening" ]] || fail "lintian reports hardening tags: $hardening"
}

# The option names of a --help text: in each line that starts with blanks and a dash, the words
# that start with a dash before the description (two or more blanks further on).
options_in_help() {
    grep -E '^[[:space:]]+-' | sed -E -e 's/^[[:space:]]+//' -e 's/ {2,}.*$//' | tr ' ,' '\n\n' | grep -E '^-' | sort -u
}

manpage() {
    local program=$1 page=$2 help options text
    [[ -f "$page" ]] || { fail "no manual page $page"; return; }
    help=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$program" --help) || fail "$program --help failed"
    options=$(options_in_help <<<"$help")
    [[ -n "$options" ]] || fail "no options found in the --help of $program"

    # The way lintian reads it: every warning of man and groff is a fault.
    local warnings
    warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null)
    [[ -z "$warnings" ]] || fail "man reports for ${page##*/}: $warnings"
    text=$(MANWIDTH=1000 man -E ascii --no-hyphenation --no-justification -l "$page" 2>/dev/null)
    local option
    for option in $options; do
        grep -qE -- "(^|[^[:alnum:]-])$option([^[:alnum:]-]|$)" <<<"$text" ||
            fail "option $option of $(basename "$program") --help is not in ${page##*/}"
    done
    echo "$(basename "$program"): $(tr '\n' ' ' <<<"$options")are in ${page##*/}"
}

prefix() {
    local cmake=$1 build=$2 prefix=/opt/vellumark-test root=$tmp/root
    if ! DESTDIR=$root "$cmake" --install "$build" --prefix "$prefix" --component vellumark-collect >"$tmp/install.log" 2>&1; then
        cat "$tmp/install.log" >&2
        fail "cmake --install of vellumark-collect failed"
        return
    fi
    local unit=$root$prefix/lib/systemd/system/vellumark-collect.service
    [[ -f "$unit" ]] || { fail "no service at $prefix/lib/systemd/system"; return; }
    [[ -x "$root$prefix/bin/vellumark-collect" ]] || fail "no program at $prefix/bin/vellumark-collect"
    grep -qx "ExecStart=$prefix/bin/vellumark-collect --listen 127.0.0.1 --json /var/lib/vellumark/reports.jsonl" "$unit" ||
        fail "the service installed under $prefix starts: $(grep '^ExecStart=' "$unit")"
    echo "installed under $prefix: $(grep '^ExecStart=' "$unit")"
    local installed=$root$prefix/bin/vellumark-collect dynamic=""
    [[ -x "$installed" ]] && dynamic=$(readelf -dW "$installed")
    if grep -qE '\((RUNPATH|RPATH)\)' <<<"$dynamic"; then
        fail "the installed program has a run path: $(run_path_entries "$installed" | tr '\n' ':')"
    fi
}

runpath() {
    local build=$1 skip=${2:-} file entry checked=0 bad=""
    while IFS= read -r -d '' file; do
        [[ -n "$skip" && "$file" == "$skip"/* ]] && continue
        is_elf "$file" || continue
        checked=$((checked + 1))
        while IFS= read -r entry; do
            if [[ "$entry" != /* ]]; then
                bad+="${file#"$build"/}: [$(run_path_entries "$file" | paste -sd:)]"$'\n'
                break
            fi
        done < <(run_path_entries "$file")
    done < <(find "$build" -type f \( -perm -u+x -o -name '*.so*' \) -print0)
    ((checked > 0)) || fail "no program in $build"
    [[ -z "$bad" ]] || fail "run path entries that are empty or relative: $bad"
    echo "$checked programs and libraries of $build: no empty or relative run path entry"
}

case "${1:-}" in
validate) validate "$2" "$3" ;;
build) build "$2" "$3" "$4" "$5" "$6" "$7" "$8" ;;
deb) deb "$2" "$3" "$4" ;;
lintian) lintian_check "$2" ;;
prefix) prefix "$2" "$3" ;;
runpath) runpath "$2" "${3:-}" ;;
manpage) manpage "$2" "$3" ;;
*)
    echo "usage: $0 validate SOURCE_DIR VERSION |" \
        "build CMAKE CPACK SOURCE_DIR RELEASE_DIR OUT_DIR GENERATOR CXX | deb OUT_DIR SOURCE_DIR VERSION |" \
        "lintian OUT_DIR | prefix CMAKE BUILD_DIR | runpath BUILD_DIR [SKIP_DIR] | manpage PROGRAM MANPAGE" >&2
    exit 2
    ;;
esac

if ((failures > 0)); then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "all checks passed"
