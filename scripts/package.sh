#!/usr/bin/env bash
# Makes the packages an integrator downloads, into dist/:
#   quillet_VERSION_ARCH.deb               Debian 12: library, header, CMake and pkg-config files,
#                                          the quillet command, the Python package, the udev rule,
#                                          the systemd units of quillet publish and quillet serve
#                                          (the page of quillet serve is built into the command), the
#                                          GStreamer plugin (quilletsrc) and its meta's header
#   quillet_VERSION_arm64.deb              the same for 64-bit Arm (a Raspberry Pi), cross-built
#                                          against the arm64 root of scripts/make-arm64-root.sh
#   quillet-VERSION-windows-x86_64.zip     cross-built with mingw-w64: quillet.dll, quillet.exe,
#                                          quillet.h, the .def, MinGW and MSVC import libraries,
#                                          the Python package, a README for Windows users
# Usage: scripts/package.sh [deb] [windows] [arm64]   (deb and windows when none is named)
# The version is the one in VERSION. Each package is built in a folder of its own under
# build/package/ (no tests, no benchmarks) and installed from there with cmake --install.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
version=$(head -n 1 VERSION)
jobs="${JOBS:-$(nproc)}"
kinds=("$@")
if [ ${#kinds[@]} -eq 0 ]; then kinds=(deb windows); fi
mkdir -p dist
# the description, man page and README.txt are made from packaging/about.txt: refuse stale ones
/usr/bin/python3 scripts/make-texts.py --check

# A package is made from the same RelWithDebInfo code the tests run, its binaries stripped.
configure_options=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLET_BUILD_TESTS=OFF -DQUILLET_BUILD_BENCH=OFF)

# make_deb [arm64]: the package for this machine's architecture, or cross-built for arm64.
make_deb() {
  if ! command -v dpkg-shlibdeps >/dev/null; then scripts/install-deps.sh; fi
  local build=build/package/linux
  local arch multiarch cross=()
  arch=$(dpkg --print-architecture)
  multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
  # the library search and the package lookup of dpkg-shlibdeps: this system's, or the root's
  local shlibdeps=(dpkg-shlibdeps)
  if [ "${1:-}" = arm64 ]; then
    local arm_root="${QUILLET_ARM64_ROOT:-/opt/quillet/arm64-root}"
    scripts/make-arm64-root.sh
    build=build/package/linux-arm64
    arch=arm64
    multiarch=aarch64-linux-gnu
    # (GNUInstallDirs names the multiarch folder only in a native build)
    cross=(--toolchain cmake/aarch64-linux-gnu.cmake -DQUILLET_ARM64_ROOT="$arm_root"
      -DCMAKE_INSTALL_LIBDIR="lib/$multiarch")
    # dpkg-shlibdeps finds the libraries in the root and asks dpkg-query which package owns them
    # and where its shlibs and symbols are: the root's database answers, the root's prefix taken
    # off the files asked for and put back on the answer
    local query=$root/$build/dpkg-query
    mkdir -p "$query"
    cat >"$query/dpkg-query" <<EOF
#!/bin/sh
# dpkg-query of the arm64 root's database; a --search of files in the root
root=$arm_root
if [ "\$1" != --search ]; then exec /usr/bin/dpkg-query --admindir="\$root/var/lib/dpkg" "\$@"; fi
shift 2
for f in "\$@"; do set -- "\$@" "\${f#"\$root"}"; shift; done
/usr/bin/dpkg-query --admindir="\$root/var/lib/dpkg" --search -- "\$@" | sed "s|: /|: \$root/|"
EOF
    chmod +x "$query/dpkg-query"
    shlibdeps=(env PATH="$query:$PATH" DEB_HOST_ARCH=arm64 DEB_HOST_MULTIARCH=$multiarch
      DEB_HOST_GNU_TYPE=$multiarch dpkg-shlibdeps --admindir="$arm_root/var/lib/dpkg"
      -l"$arm_root/lib/$multiarch" -l"$arm_root/usr/lib/$multiarch")
  fi
  # the package's tree where dpkg-shlibdeps expects it: debian/PACKAGE beside debian/control
  local stage=$root/$build/deb/debian/quillet
  # Debian's places: the multiarch library folder (GNUInstallDirs under /usr), the Python
  # package where Debian's python3 finds it, the udev rule beside the system's own
  cmake -S . -B "$build" "${configure_options[@]}" "${cross[@]}" -DCMAKE_INSTALL_PREFIX=/usr \
    -DQUILLET_INSTALL_PYTHONDIR=lib/python3/dist-packages -DQUILLET_INSTALL_PYPROJECT=OFF \
    -DQUILLET_INSTALL_UDEVRULESDIR=/lib/udev/rules.d \
    -DQUILLET_INSTALL_SYSTEMDUNITDIR=/lib/systemd/system -DQUILLET_BUILD_GST=ON >/dev/null
  cmake --build "$build" -j "$jobs"
  rm -rf "$stage"
  DESTDIR="$stage" cmake --install "$build" --strip >/dev/null

  gzip -9n "$stage/usr/share/man/man1/quillet.1"
  # the GStreamer plugin, in the system's plugin folder, where GStreamer looks without being told
  local plugin=$stage/usr/lib/$multiarch/gstreamer-1.0/libgstquillet.so
  if [ ! -f "$plugin" ]; then
    echo "package.sh: the package lacks ${plugin#"$stage"}" >&2
    exit 1
  fi
  local doc=$stage/usr/share/doc/quillet
  install -m 644 packaging/debian/copyright "$doc/copyright"
  # a native package's changelog, one entry for this version, dated by the last commit
  local date
  date=$(git log -1 --format=%cD 2>/dev/null || date -R)
  printf 'quillet (%s) unstable; urgency=medium\n\n  * Release %s.\n\n -- %s  %s\n' \
    "$version" "$version" "$(sed -n 's/^Maintainer: //p' packaging/debian/control.in)" "$date" |
    gzip -9n >"$doc/changelog.gz"
  chmod 644 "$doc/changelog.gz"

  # Depends: the packages of the libraries the binaries link, as dpkg-shlibdeps finds them
  # (it knows the package's root by its DEBIAN folder)
  mkdir -p "$stage/DEBIAN"
  local elves=()
  while IFS= read -r -d '' f; do
    if [ "$(head -c 4 "$f" | od -An -c | tr -d ' ')" = '177ELF' ]; then elves+=("debian/quillet/${f#"$stage"/}"); fi
  done < <(find "$stage" -type f -print0)
  printf 'Source: quillet\n\nPackage: quillet\nArchitecture: any\n' >"$stage/../control"
  local depends
  depends=$(cd "$stage/../.." && "${shlibdeps[@]}" -O -l"$stage/usr/lib/$multiarch" \
    "${elves[@]}" | sed -n 's/^shlibs:Depends=//p')
  [ -n "$depends" ] || { echo "package.sh: dpkg-shlibdeps found no dependencies" >&2; exit 1; }

  sed -e "s/@VERSION@/$version/" -e "s/@ARCH@/$arch/" -e "s/@DEPENDS@/$depends/" \
    -e "s/@INSTALLED_SIZE@/$(du -sk --exclude=DEBIAN "$stage" | cut -f1)/" \
    packaging/debian/control.in >"$stage/DEBIAN/control"
  # the library's dependency line for packages linking it, and ldconfig after installing
  echo "libquillet ${version%%.*} quillet (>= $version)" >"$stage/DEBIAN/shlibs"
  echo "activate-noawait ldconfig" >"$stage/DEBIAN/triggers"
  (cd "$stage" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | sort -z | xargs -0 md5sum) \
    >"$stage/DEBIAN/md5sums"
  chmod 644 "$stage/DEBIAN"/*
  local deb=dist/quillet_${version}_${arch}.deb
  dpkg-deb --root-owner-group -Zxz --build "$stage" "$deb" >/dev/null
  echo "package.sh: $deb"
}

make_windows() {
  if ! command -v x86_64-w64-mingw32-g++-posix >/dev/null || ! command -v llvm-dlltool >/dev/null ||
    ! command -v zip >/dev/null; then
    scripts/install-windows-deps.sh
  fi
  scripts/build-opencv-windows.sh
  local deps="${QUILLET_WINDOWS_DEPS:-/opt/quillet/mingw-w64}"
  local build=build/package/windows
  local name=quillet-$version-windows-x86_64
  local stage=$root/$build/stage
  cmake -S . -B "$build" "${configure_options[@]}" --toolchain cmake/mingw-w64-x86_64.cmake \
    -DQUILLET_WINDOWS_DEPS="$deps" -DOpenCV_DIR="$deps/lib/cmake/opencv4" >/dev/null
  cmake --build "$build" -j "$jobs"
  rm -rf "$stage"
  cmake --install "$build" --prefix "$stage/$name" --strip >/dev/null
  # the Python package's copy is the same file: strip stamps each copy with the time it ran,
  # so two strips a second apart would differ in their headers
  cp -p "$stage/$name/bin/quillet.dll" "$stage/$name/python/quillet/quillet.dll"
  local required
  for required in bin/quillet.dll bin/quillet.exe include/quillet.h lib/quillet.def lib/libquillet.dll.a \
    lib/quillet.lib python/pyproject.toml python/quillet/quillet.dll README.txt; do
    [ -f "$stage/$name/$required" ] || { echo "package.sh: the archive lacks $required" >&2; exit 1; }
  done
  # Windows line ends for the texts a Windows user opens
  sed -i 's/\r*$/\r/' "$stage/$name/README.txt"
  local zip=$root/dist/$name.zip
  rm -f "$zip"
  (cd "$stage" && zip -q -r -X "$zip" "$name")
  echo "package.sh: dist/$name.zip"
}

for kind in "${kinds[@]}"; do
  case "$kind" in
  deb) make_deb ;;
  arm64) make_deb arm64 ;;
  windows) make_windows ;;
  *)
    echo "package.sh: unknown package '$kind' (deb, windows, arm64)" >&2
    exit 2
    ;;
  esac
done
