#!/usr/bin/env bash
# The Debian package of a build tree, taken apart in a scratch folder: every file where it
# belongs, the dependencies and the udev reload, the desktop entry and the AppStream file
# valid, the man page and the bash completion covering every option of --help; and the
# plain `cmake --install` with a prefix and DESTDIR.
# Usage: package_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail

build=$1
source=$2
scratch=$(mktemp -d /tmp/arvex-package-test-XXXXXX)
trap 'rm -rf "$scratch"' EXIT
failures=0

fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

expect_file() {
    [ -f "$1" ] || fail "missing $1"
}

for tool in cpack dpkg-deb dpkg-shlibdeps desktop-file-validate appstreamcli; do
    command -v "$tool" >/dev/null || { echo "FAIL: $tool is not installed (scripts/install-deps)" >&2; exit 1; }
done

# ---- The package ----
(cd "$build" && cpack --config CPackConfig.cmake -B "$scratch/cpack" >"$scratch/cpack.log" 2>&1) || {
    cat "$scratch/cpack.log" >&2
    fail "cpack failed"
    exit 1
}
deb=$(ls "$scratch"/cpack/arvex-firmware-update_1.3.21_*.deb)
echo "package: $(basename "$deb") ($(stat -c %s "$deb") bytes)"

depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
names=$(tr ',' '\n' <<<"$depends" | sed 's/^ *//; s/[ (].*//')
for dep in libqt6widgets6 libqt6core6 libudev1 libstdc++6 udev; do
    grep -q -x -F "$dep" <<<"$names" || fail "Depends lacks $dep"
done

mkdir "$scratch/control"
dpkg-deb -e "$deb" "$scratch/control"
[ -x "$scratch/control/postinst" ] || fail "postinst is missing or not executable"
grep -q "udevadm control --reload-rules" "$scratch/control/postinst" || fail "postinst does not reload the udev rules"
grep -q "udevadm trigger" "$scratch/control/postinst" || fail "postinst does not trigger udev"
sh -n "$scratch/control/postinst" || fail "postinst is not valid sh"

root=$scratch/root
dpkg-deb -x "$deb" "$root"
bin=$root/usr/bin/arvex-firmware-update
[ -x "$bin" ] || fail "missing $bin"
expect_file "$root/usr/lib/udev/rules.d/70-arvex-tessaro.rules"
expect_file "$root/usr/share/applications/arvex-firmware-update.desktop"
expect_file "$root/usr/share/metainfo/com.kestova.arvex_firmware_update.metainfo.xml"
for size in 16 22 24 32 48 64 128 256; do
    icon=$root/usr/share/icons/hicolor/${size}x${size}/apps/arvex-firmware-update.png
    expect_file "$icon"
    file "$icon" | grep -q "PNG image data, $size x $size" || fail "$icon is not a $size x $size PNG"
done
expect_file "$root/usr/share/man/man1/arvex-firmware-update.1.gz"
expect_file "$root/usr/share/bash-completion/completions/arvex-firmware-update"
# Nothing of the tests, benchmarks or tools.
extra=$(cd "$root" && find . -type f | grep -v -E '^\./usr/(bin/arvex-firmware-update|lib/udev/rules.d/|share/(applications|metainfo|icons|man|bash-completion)/)' || true)
[ -z "$extra" ] || fail "files that do not belong in the package: $extra"
# Stripped: the package carries no debugging information.
file "$bin" | grep -q "not stripped" && fail "the program is not stripped"

desktop-file-validate "$root/usr/share/applications/arvex-firmware-update.desktop" || fail "desktop-file-validate"
appstreamcli validate --no-net "$root/usr/share/metainfo/com.kestova.arvex_firmware_update.metainfo.xml" || fail "appstreamcli validate"
grep -q '^Icon=arvex-firmware-update$' "$root/usr/share/applications/arvex-firmware-update.desktop" || fail "the desktop entry names another icon"

# ---- The packaged program, its man page and its completion against its --help ----
[ "$("$bin" --version)" = "arvex-firmware-update 1.3.21" ] || fail "--version"
help=$("$bin" --help)
for code in 0 1 2 3 4 130; do
    grep -q -E "^  $code " <<<"$help" || fail "--help does not explain exit code $code"
done
options=$(grep -o -E '(--[a-z][a-z-]*|/[A-Z]{3,}=?)' <<<"$help" | sort -u)
man=$(zcat "$root/usr/share/man/man1/arvex-firmware-update.1.gz")
completion=$(
    bash -c '
        source /usr/share/bash-completion/bash_completion
        source "$1"
        compopt() { :; }
        for word in -- /; do
            COMP_LINE="arvex-firmware-update $word"; COMP_POINT=${#COMP_LINE}
            COMP_WORDS=(arvex-firmware-update "$word"); COMP_CWORD=1; COMPREPLY=()
            _arvex_firmware_update
            printf "%s\n" "${COMPREPLY[@]}"
        done' _ "$root/usr/share/bash-completion/completions/arvex-firmware-update"
)
for option in $options; do
    plain=${option%=}
    grep -q -F -- "\fB$plain" <<<"$man" || fail "the man page lacks $option"
    grep -q -x -F -- "$option" <<<"$completion" || grep -q -x -F -- "$option=" <<<"$completion" ||
        fail "the bash completion does not offer $option"
done

# ---- make install: a prefix and DESTDIR ----
DESTDIR=$scratch/destdir cmake --install "$build" --prefix /usr/local --component tool >/dev/null
local_root=$scratch/destdir/usr/local
[ -x "$local_root/bin/arvex-firmware-update" ] || fail "DESTDIR install: no program"
expect_file "$local_root/lib/udev/rules.d/70-arvex-tessaro.rules"
expect_file "$local_root/share/applications/arvex-firmware-update.desktop"
expect_file "$local_root/share/icons/hicolor/48x48/apps/arvex-firmware-update.png"
expect_file "$local_root/share/man/man1/arvex-firmware-update.1.gz"
outside=$(cd "$scratch/destdir" && find . -type f | grep -v '^\./usr/local/' || true)
[ -z "$outside" ] || fail "DESTDIR install wrote outside the prefix: $outside"

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "package test passed"
