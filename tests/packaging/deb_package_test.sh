#!/usr/bin/env bash
# Builds the Debian package from a build folder, unpacks it into a scratch root
# (no root rights, nothing outside the scratch folder is touched) and runs the
# installed command line from there.
#   deb_package_test.sh BUILD_DIR CPACK VERSION GUI(ON|OFF) MAKE_SAMPLE_KDB
set -euo pipefail

build=$1 cpack=$2 version=$3 gui=$4 make_sample=$5
scratch=$(mktemp -d)
trap 'chmod -R u+w "$scratch" 2>/dev/null; rm -rf "$scratch"' EXIT
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

if ! timeout 90 "$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/out" >"$scratch/cpack.log" 2>&1; then
    cat "$scratch/cpack.log" >&2
    echo "FAIL: cpack did not build the package" >&2
    exit 1
fi
debs=("$scratch"/out/keepasstovlt_*.deb)
[ -f "${debs[0]}" ] || { ls -R "$scratch/out" >&2; echo "FAIL: no keepasstovlt_*.deb" >&2; exit 1; }
deb=${debs[0]}

# Control data: name, version, section, maintainer and the libraries it needs.
control=$(dpkg-deb -f "$deb")
expect_field() { grep -Eq "^$1: $2" <<<"$control" || fail "control field $1 should match '$2'"; }
expect_field Package 'keepasstovlt$'
expect_field Version "$version"
expect_field Section 'utils$'
expect_field Maintainer 'KeePassToVLT developers$'
# Both database formats are named, in the summary and the long description.
description=$(dpkg-deb -f "$deb" Description)
grep -q 'KeePass 1.x or 2 database' <<<"$description" || fail "the summary does not name KeePass 2: $description"
grep -q 'KeePass 2 (.kdbx)' <<<"$description" || fail "the description does not name .kdbx files: $description"
depends=$(dpkg-deb -f "$deb" Depends)
needed=(libqt6core6 libcurl4 libgcrypt20 libstdc++6)
[ "$gui" = ON ] && needed+=(libqt6widgets6)
depends_names=$(tr ',|' '\n\n' <<<"$depends" | awk '{print $1}')
for lib in "${needed[@]}"; do
    grep -qxF "$lib" <<<"$depends_names" || fail "Depends lacks $lib: $depends"
done

root=$scratch/root
dpkg-deb -x "$deb" "$root"

files=(
    usr/bin/kdb2vlt
    usr/lib/keepass/KeePassLibC32.so
    usr/share/man/man1/kdb2vlt.1
)
if [ "$gui" = ON ]; then
    files+=(usr/bin/KeePassToVLT usr/share/applications/keepasstovlt.desktop
        usr/share/icons/hicolor/scalable/apps/keepasstovlt.svg)
    for n in 16 32 48 64 128 256; do
        files+=("usr/share/icons/hicolor/${n}x${n}/apps/keepasstovlt.png")
    done
fi
for f in "${files[@]}"; do
    [ -s "$root/$f" ] || fail "missing $f"
done
for n in 16 32 48 64 128 256; do
    png=$root/usr/share/icons/hicolor/${n}x${n}/apps/keepasstovlt.png
    [ -f "$png" ] || continue
    # PNG header: width and height are big-endian words at bytes 16 and 20.
    size=$(od -An -tu1 -j16 -N8 "$png" | awk '{print $3*256+$4 "x" $7*256+$8}')
    [ "$size" = "${n}x${n}" ] || fail "icon for ${n}x${n} is $size"
done
if [ "$gui" = ON ]; then
    desktop=$root/usr/share/applications/keepasstovlt.desktop
    for line in 'Name=KeePass to Vaultora' 'Exec=KeePassToVLT' 'Icon=keepasstovlt' 'Categories=Utility;Security;' \
        'Type=Application'; do
        grep -qxF "$line" "$desktop" || fail "desktop file lacks '$line'"
    done
    grep -q '^Comment=.*KeePass 1.x or 2 database' "$desktop" || fail "the desktop file's comment does not name KeePass 2"
    # The freedesktop checker, where it is installed (package desktop-file-utils).
    if command -v desktop-file-validate >/dev/null; then
        desktop-file-validate "$desktop" >&2 || fail "desktop-file-validate refuses the desktop file"
    fi
fi
grep -q "KeePassToVLT $version" "$root/usr/share/man/man1/kdb2vlt.1" || fail "man page does not carry version $version"

# Only the product is installed: no test server, test tools or tests.
unexpected=$(cd "$root" && find . -type f | grep -Ev '^\./usr/(bin/(kdb2vlt|KeePassToVLT)|lib/keepass/KeePassLibC32\.so|share/(applications|icons|man|doc)/.*)$' || true)
[ -z "$unexpected" ] || fail "files that do not belong in the package: $unexpected"

# The installed binaries must not point back into the build folder.
for bin in "$root"/usr/bin/* "$root"/usr/lib/keepass/KeePassLibC32.so; do
    if readelf -d "$bin" | grep -Eq '\((RPATH|RUNPATH)\)'; then
        fail "$(basename "$bin") carries a run path: $(readelf -d "$bin" | grep -E 'R(UN)?PATH')"
    fi
done

# Run from the scratch root, with nothing from the build on the library path.
cli=$root/usr/bin/kdb2vlt
out=$(cd "$scratch" && env -u LD_LIBRARY_PATH timeout 20 "$cli" --version) || fail "kdb2vlt --version failed"
[ "$out" = "kdb2vlt $version" ] || fail "kdb2vlt --version printed '$out'"
out=$(cd "$scratch" && env -u LD_LIBRARY_PATH timeout 20 "$cli" --help) || fail "kdb2vlt --help failed"
grep -q '^Usage: kdb2vlt COMMAND' <<<"$out" || fail "kdb2vlt --help printed no usage"

# A database read with the installed library, found through ../lib/keepass
# (the working folder holds no library, so the search cannot stop earlier).
timeout 20 "$make_sample" "$scratch/Sample.kdb" >/dev/null || fail "make-sample-kdb failed"
if out=$(cd "$scratch" && KDB_PASSWORD=demo env -u LD_LIBRARY_PATH timeout 20 "$cli" list Sample.kdb); then
    for title in 'Web shop' 'Router' 'Certificate'; do
        grep -qF "$title" <<<"$out" || fail "kdb2vlt list lacks '$title': $out"
    done
else
    fail "kdb2vlt list with the installed library failed: $out"
fi
# Without the installed library the same listing must not succeed through a
# library from the build (unless this machine has one installed system-wide).
mv "$root/usr/lib/keepass" "$root/usr/lib/keepass.off"
if ! ls /usr/lib/keepass/KeePass*.so /usr/local/lib/keepass/KeePass*.so /opt/keepass/KeePass*.so \
    /usr/local/lib/KeePass*.so /usr/lib/*/KeePass*.so /usr/lib/KeePass*.so >/dev/null 2>&1; then
    if (cd "$scratch" && KDB_PASSWORD=demo env -u LD_LIBRARY_PATH timeout 20 "$cli" list Sample.kdb >/dev/null 2>&1); then
        fail "kdb2vlt list succeeded without the installed library"
    fi
fi

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "package $(basename "$deb") checked"
