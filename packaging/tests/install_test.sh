#!/usr/bin/env bash
# Installs the build tree into a temporary DESTDIR and checks the result as a
# user or packager would: versioned shared objects, public headers only, two
# outside programs built against the tree (CMake package and pkg-config), the
# desktop entry and MIME types, and the installed viewer opening a sample.
#   install_test.sh <build-dir> <source-dir>
set -euo pipefail
build="$1"; src="$2"
work="$(mktemp -d)"; trap 'kill ${viewer_pid:-} 2>/dev/null || true; rm -rf "$work"' EXIT
root="$work/root"; prefix=/usr
fail() { echo "FAIL: $*" >&2; exit 1; }

DESTDIR="$root" cmake --install "$build" --prefix "$prefix" > "$work/install.log"
usr="$root$prefix"
libdir="$(dirname "$(find "$usr" -name 'libhitcheck.so' | head -1)")"
[[ -d "$libdir" ]] || fail "no libhitcheck.so installed"
version="$(sed -n 's/^project(QIV VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")"
major="${version%%.*}"

for lib in hitcheck surface_fit cloud_alignment qivdevs; do
  so="$libdir/lib$lib.so.$version"
  [[ -f "$so" && ! -L "$so" ]] || fail "$so missing"
  soname="$(readelf -d "$so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')"
  [[ "$soname" == "lib$lib.so.$major" ]] || fail "lib$lib SONAME is '$soname'"
  [[ "$(readlink "$libdir/lib$lib.so.$major")" == "lib$lib.so.$version" ]] || fail "lib$lib.so.$major link"
  [[ "$(readlink "$libdir/lib$lib.so")" == "lib$lib.so.$major" ]] || fail "lib$lib.so link"
  [[ -f "$libdir/cmake/$lib/${lib}Config.cmake" ]] || fail "$lib CMake package missing"
  [[ -f "$libdir/pkgconfig/$lib.pc" ]] || fail "$lib.pc missing"
  # Exactly the public headers, and each compiles on its own against the tree.
  want="$(cd "$src/libs/$lib/include" && find . -name '*.h' | sort)"
  have="$(cd "$usr/include" && find "./$lib" -type f | sort)"
  [[ "$want" == "$have" ]] || fail "$lib headers differ: $have"
  for h in $have; do
    echo "#include <${h#./}>" | g++ -std=c++17 -fsyntax-only -x c++ -I"$usr/include" \
      $(pkg-config --cflags opencv4) - || fail "installed header $h does not compile alone"
  done
done
# Nothing of the sources or the build tree leaks into the installed CMake files.
if grep -rl -e "$src" -e "$build" "$libdir/cmake" "$libdir/pkgconfig"; then fail "build paths in installed files"; fi

for mode in OFF ON; do
  out="$work/consumer-$mode"
  cmake -S "$src/packaging/tests/consumer" -B "$out" -DUSE_PKGCONFIG=$mode \
    -DCMAKE_PREFIX_PATH="$usr" > "$out.log" 2>&1 || { cat "$out.log"; fail "consumer ($mode) configure"; }
  PKG_CONFIG_PATH="$libdir/pkgconfig" cmake --build "$out" > "$out.build.log" 2>&1 \
    || { cat "$out.log" "$out.build.log"; fail "consumer ($mode) build"; }
  LD_LIBRARY_PATH="$libdir" "$out/consumer" || fail "consumer ($mode) run"
done
# pkg-config itself resolves paths inside the tree.
inc="$(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --cflags-only-I hitcheck | sed 's/^-I//; s/ *$//')"
[[ "$(realpath "$inc")" == "$(realpath "$usr/include")" ]] || fail "pkg-config include folder '$inc'"

desktop="$usr/share/applications/qiv-viewer.desktop"
desktop-file-validate "$desktop" || fail "desktop entry invalid"
for size in 16 32 48 64 128 256; do
  [[ -f "$usr/share/icons/hicolor/${size}x${size}/apps/qiv-viewer.png" ]] || fail "icon $size missing"
done
# The MIME database built from our package maps the viewer's formats.
mkdir -p "$work/mime/packages"
cp /usr/share/mime/packages/freedesktop.org.xml "$usr/share/mime/packages/qiv-viewer.xml" "$work/mime/packages/"
update-mime-database "$work/mime"
for pair in "*.ply:model/x-ply" "*.dae:model/vnd.collada+xml" "*.xyz:model/x-xyz-points"; do
  grep -qxF "${pair#*:}:${pair%%:*}" "$work/mime/globs" || fail "MIME glob ${pair}"
done
for type in model/obj model/stl model/x-ply model/vnd.collada+xml model/x-xyz-points; do
  grep -q "^MimeType=.*$type;" "$desktop" || fail "desktop entry lacks $type"
done

# The installed viewer, started as "Open With" does (Exec line with the file).
viewer_home="$work/home"; mkdir -p "$viewer_home"
sample="$src/samples/sample_scan/sample_scan.obj"
exec_line="$(sed -n 's/^Exec=//p' "$desktop")"
cmd="${exec_line%% *}"
[[ "$cmd" == QIVViewer ]] || fail "Exec runs '$cmd'"
HOME="$viewer_home" XDG_DATA_HOME="$viewer_home/.local/share" XDG_CONFIG_HOME="$viewer_home/.config" \
  QTWEBENGINE_DISABLE_SANDBOX=1 LIBGL_ALWAYS_SOFTWARE=1 PATH="$usr/bin:$PATH" \
  "$cmd" "$sample" > "$work/viewer.out" 2>&1 &
viewer_pid=$!
log="$viewer_home/.local/share/Mardoxa/QIV/viewer/viewer.log"
opened=""
for _ in $(seq 1 600); do
  if [[ -f "$log" ]] && grep -q "Opening file  \"$sample\"" "$log"; then opened=1; break; fi
  kill -0 "$viewer_pid" 2>/dev/null || break
  sleep 0.1
done
[[ -n "$opened" ]] || { cat "$work/viewer.out" "$log" 2>/dev/null; fail "installed viewer did not open the sample"; }
sleep 3
kill -0 "$viewer_pid" 2>/dev/null || { cat "$work/viewer.out" "$log"; fail "installed viewer ended"; }
if grep -q "Fail" "$log"; then cat "$log"; fail "viewer reported a failure"; fi
echo "install test passed"
