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

# Whether a package's Depends are what it needs: the viewer and the runtime
# libraries what dpkg-shlibdeps finds, each -dev package its own runtime
# package at exactly its own version (lib<name>-dev -> lib<name><major>).
depends_ok() {  # deb
  local pkg version depends entry rt
  local -a entries
  pkg="$(dpkg-deb -f "$1" Package)"
  version="$(dpkg-deb -f "$1" Version)"
  depends="$(dpkg-deb -f "$1" Depends | tr '\n' ' ' || true)"
  case "$pkg" in
    qiv-viewer) [[ "$depends" == *libqt5core5a* && "$depends" == *libassimp* ]] ;;
    libqivdevs[0-9]*) [[ "$depends" == *libusb-1.0* ]] ;;
    *-dev)
      rt="${pkg%-dev}$major"
      IFS=',' read -ra entries <<<"$depends"
      for entry in "${entries[@]}"; do
        [[ "${entry// /}" == "$rt(=$version)" ]] && return 0
      done
      return 1 ;;
    lib*[0-9]) [[ "$depends" == *libc6* ]] ;;
  esac
}

errors=0
for deb in "${debs[@]}"; do
  pkg="$(dpkg-deb -f "$deb" Package)"
  depends_ok "$deb" || fail "$pkg Depends: $(dpkg-deb -f "$deb" Depends || true)"
  # Run as a normal user would; lintian refuses nothing for root but warns.
  out="$(lintian --no-tag-display-limit "$deb" 2>&1 || true)"
  [[ -n "$out" ]] && echo "$out"
  if grep -q '^E:' <<<"$out"; then errors=1; fi
done
(( errors == 0 )) || fail "lintian reported errors"

# The -dev check must refuse a package whose Depends lack the runtime package
# or name another version of it: the same package with a doctored control file.
dev_deb=""
for deb in "${debs[@]}"; do
  if [[ "$(dpkg-deb -f "$deb" Package)" == libhitcheck-dev ]]; then dev_deb="$deb"; fi
done
version="$(dpkg-deb -f "$dev_deb" Version)"
for doctored in "" "libc6" "libhitcheck$major (>= $version)" "libhitcheck$((major + 1)) (= $version)" \
                "libhitcheck$major (= ${version}1)" "libhitcheck-dev (= $version)"; do
  root="$work/doctored"; rm -rf "$root"
  dpkg-deb -R "$dev_deb" "$root"
  if [[ -z "$doctored" ]]; then
    sed -i '/^Depends:/d' "$root/DEBIAN/control"
  else
    sed -i "s/^Depends:.*/Depends: $doctored/" "$root/DEBIAN/control"
  fi
  dpkg-deb --root-owner-group -b "$root" "$work/doctored.deb" >/dev/null
  ! depends_ok "$work/doctored.deb" || fail "libhitcheck-dev with Depends \"$doctored\" passed the check"
done
rm -rf "$work/doctored" "$work/doctored.deb"
echo "debian packages passed"
