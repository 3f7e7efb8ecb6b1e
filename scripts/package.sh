#!/usr/bin/env bash
# Builds the Debian package pellmar_VERSION_ARCH.deb into the repository's top folder and checks
# it: a Release build with Debian's hardening flags, `cpack -G DEB`, then the package's file list,
# lintian (no errors), desktop-file-validate, appstreamcli, the man pages against the programs'
# --help, and the packaged programs run from the unpacked package against an emulated printer.
# Usage: scripts/package.sh [build-dir]   (default build-pkg)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
scripts/install-deps.sh
build=${1:-build-pkg}
jobs=$(nproc)
((jobs > 2)) && jobs=2

echo "== Building the Debian package"
# Debian's compiler and linker flags (stack protector, fortify, relro, now, PIE); the date of
# the last commit in the man pages, so that a rebuild gives the same files.
eval "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)"
export CXXFLAGS="$CXXFLAGS $CPPFLAGS"
SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || date +%s)}
export SOURCE_DATE_EPOCH
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELLMAR_BUILD_TESTS=OFF \
    -DPELLMAR_BUILD_BENCH=OFF "${launcher[@]}" >/dev/null
cmake --build "$build" -j"$jobs"
rm -f "$build"/pellmar_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build"/pellmar_*.deb)
cp "$deb" "$root/"
deb=$root/$(basename "$deb")
echo "Package: $deb"
dpkg-deb --info "$deb" | sed -n '/^ Package:/,$p'

failures=0
fail() {
    echo "FAILED: $*" >&2
    failures=$((failures + 1))
}
work=$(mktemp -d "${TMPDIR:-/tmp}/pellmar-package.XXXXXX")
trap 'rm -rf "$work"' EXIT
dpkg-deb -x "$deb" "$work/root"
dpkg-deb -e "$deb" "$work/control"

echo "== The package's files"
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $1, $6 }' | tee "$work/files"
while read -r kind path; do
    [[ -z $kind || $kind == \#* ]] && continue
    grep -q " \./usr/$path\$" "$work/files" || fail "the package lacks /usr/$path"
done <tests/packaging/installed-files.txt
grep -q '^Depends:.*libc6' "$work/control/control" || fail "Depends was not filled in"
[[ -x $work/control/postinst ]] || fail "the package has no postinst"

echo "== lintian"
# Every tag down to the pedantic ones is shown; the README's packaging section explains those left.
lintian --display-level '>=pedantic' --fail-on error "$deb" || fail "lintian found errors"

echo "== desktop-file-validate"
desktop-file-validate "$work"/root/usr/share/applications/*.desktop || fail "the desktop file"

echo "== appstreamcli validate --pedantic --no-net"
appstreamcli validate --pedantic --no-net "$work"/root/usr/share/metainfo/*.metainfo.xml ||
    fail "the AppStream metainfo"
xmllint --noout "$work"/root/usr/share/mime/packages/*.xml || fail "the MIME type file"

echo "== Man pages against --help"
bash tests/packaging/check-man-pages.sh "$work/root/usr/share/man/man1" \
    "$work"/root/usr/bin/* || fail "the man pages"

echo "== The packaged programs, run from the unpacked package"
bash tests/packaging/check-installed.sh "$work/root/usr" \
    "$(dpkg-deb --field "$deb" Version)" gui man || fail "the packaged programs"

if ((failures)); then
    echo "== Package checks: $failures failed" >&2
    exit 1
fi
echo "== Package checks passed: $deb"
