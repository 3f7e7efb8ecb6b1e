#!/usr/bin/env bash
# Builds the Windows ZIP: pellmar-cli.exe and pellmar-printer-emu.exe cross-built with mingw-w64,
# with the README, the licence and any DLL they import that Windows does not bring, into
# pellmar-VERSION-windows-x64.zip in the repository's top folder. Then checks the archive: the
# programs unpacked from it run under Wine, give their version, carry the version resource, and
# pellmar-cli.exe lists an emulated printer run from the archive too.
# Usage: scripts/package-windows.sh [build-dir]   (default build-win-pkg)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
scripts/install-deps.sh --windows
build=${1:-build-win-pkg}
jobs=$(nproc)
((jobs > 2)) && jobs=2
version=$(sed -n 's/^project(Pellmar VERSION \([0-9]*\)\.\([0-9]*\).*/\1.\2/p' CMakeLists.txt)
name=pellmar-$version-windows-x64
prefix=x86_64-w64-mingw32

echo "== Building the Windows programs"
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" -DPELLMAR_BUILD_GUI=OFF \
    -DPELLMAR_BUILD_TESTS=OFF -DPELLMAR_BUILD_BENCH=OFF "${launcher[@]}" >/dev/null
cmake --build "$build" -j"$jobs" --target pellmar-cli pellmar-printer-emu

work=$(mktemp -d "${TMPDIR:-/tmp}/pellmar-windows.XXXXXX")
export WINEDEBUG=-all
WINEPREFIX=$work/wine
mkdir -p "$WINEPREFIX"
export WINEPREFIX
cleanup() {
    wineserver -k >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT

echo "== Packing $name.zip"
stage=$work/$name
mkdir -p "$stage"
"$prefix-strip" -o "$stage/pellmar-cli.exe" "$build/cli/pellmar-cli.exe"
"$prefix-strip" -o "$stage/pellmar-printer-emu.exe" "$build/tools/pellmar-printer-emu.exe"
# The programs are linked statically; should one import a DLL of the compiler's (the C++ or
# thread run-time), it goes into the archive next to them.
for dll in $("$prefix-objdump" -p "$stage"/*.exe | awk '/DLL Name:/ { print $3 }' | sort -u); do
    found=$(find /usr/lib/gcc/$prefix /usr/$prefix/lib -name "$dll" 2>/dev/null | grep posix | head -n 1 ||
        find /usr/$prefix/lib -name "$dll" 2>/dev/null | head -n 1 || true)
    [[ -n $found ]] && cp "$found" "$stage/"
done
sed 's/$/\r/' README.md >"$stage/README.txt"
sed 's/$/\r/' LICENSE >"$stage/LICENSE.txt"
rm -f "$root/$name.zip"
(cd "$work" && TZ=UTC zip -q -X -r "$root/$name.zip" "$name")
unzip -l "$root/$name.zip"

echo "== Checking the archive under Wine"
failures=0
fail() {
    echo "FAILED: $*" >&2
    failures=$((failures + 1))
}
mkdir "$work/unpacked"
unzip -q "$root/$name.zip" -d "$work/unpacked"
dir=$work/unpacked/$name
for file in pellmar-cli.exe pellmar-printer-emu.exe README.txt LICENSE.txt; do
    [[ -f $dir/$file ]] || fail "the archive lacks $file"
done
wine64=$(command -v wine64 || echo /usr/lib/wine/wine64)
wineserver -p >/dev/null 2>&1 </dev/null
"$wine64" wineboot --init >/dev/null 2>&1 </dev/null
for program in pellmar-cli pellmar-printer-emu; do
    got=$("$wine64" "$dir/$program.exe" --version </dev/null 2>/dev/null | tr -d '\r')
    [[ $got == "Pellmar $version" ]] || fail "$program.exe --version says '$got'"
done
# pellmar-cli.exe carries the application's version resource (its own numbers, 1.0.0.1).
strings -el "$dir/pellmar-cli.exe" >"$work/resource-strings"
for text in "1, 0, 0, 1" "Pellmar MFC Application" "Pellmar Application" "Pellmar.EXE"; do
    grep -qxF "$text" "$work/resource-strings" || fail "pellmar-cli.exe's version resource lacks '$text'"
done
"$wine64" "$dir/pellmar-printer-emu.exe" --text1 Acme --text3 "Laser 9" \
    >"$work/emu.out" 2>/dev/null </dev/null &
for _ in $(seq 100); do
    [[ -s $work/emu.out ]] && break
    sleep 0.1
done
pipe=$(head -n 1 "$work/emu.out" | tr -d '\r')
got=$(PELLMAR_DEVICES=$pipe "$wine64" "$dir/pellmar-cli.exe" list </dev/null 2>/dev/null | tr -d '\r')
[[ $got == $'0\tAcme Laser 9\t'* ]] || fail "pellmar-cli.exe list said '$got' (emulator: '$pipe')"
echo "pellmar-cli.exe list: $got"

if ((failures)); then
    echo "== Windows archive checks: $failures failed" >&2
    exit 1
fi
echo "== Windows archive checks passed: $root/$name.zip"
