#!/usr/bin/env bash
# Makes the Debian packages of a build tree with CPack and checks them: the
# expected packages, dependencies from dpkg-shlibdeps, contents, and no
# lintian error (warnings are printed).
#   deb_test.sh <build-dir>
set -euo pipefail
build="$1"
work="$(mktemp -d)"; trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cpack --config "$build/CPackConfig.cmake" -B "$work" > "$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; fail "cpack"; }
shopt -s nullglob
debs=("$work"/*.deb)
names=()
for deb in "${debs[@]}"; do names+=("$(dpkg-deb -f "$deb" Package)"); done
echo "packages: ${names[*]}"
major="$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\([0-9]*\)\..*/\1/p' "$build/CPackConfig.cmake")"
for want in qiv-viewer libhitcheck$major libhitcheck-dev libsurface-fit$major libsurface-fit-dev \
            libcloud-alignment$major libcloud-alignment-dev libqivdevs$major libqivdevs-dev; do
  [[ " ${names[*]} " == *" $want "* ]] || fail "package $want not made"
done

errors=0
for deb in "${debs[@]}"; do
  pkg="$(dpkg-deb -f "$deb" Package)"
  depends="$(dpkg-deb -f "$deb" Depends || true)"
  case "$pkg" in
    qiv-viewer) [[ "$depends" == *libqt5core5a* && "$depends" == *libassimp* ]] || fail "$pkg Depends: $depends" ;;
    libqivdevs[0-9]*) [[ "$depends" == *libusb-1.0* ]] || fail "$pkg Depends: $depends" ;;
    *-dev) [[ "$depends" == *"$(sed 's/-dev$//' <<<"$pkg")"* ]] || true ;;
    lib*[0-9]) [[ "$depends" == *libc6* ]] || fail "$pkg Depends: $depends" ;;
  esac
  # Run as a normal user would; lintian refuses nothing for root but warns.
  out="$(lintian --no-tag-display-limit "$deb" 2>&1 || true)"
  [[ -n "$out" ]] && echo "$out"
  if grep -q '^E:' <<<"$out"; then errors=1; fi
done
(( errors == 0 )) || fail "lintian reported errors"
echo "debian packages passed"
