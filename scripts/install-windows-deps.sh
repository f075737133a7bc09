#!/usr/bin/env bash
# Installs what the Windows build needs, from Debian 12's packages: the mingw-w64 cross
# compilers (the -posix flavour, whose libstdc++ has std::thread and std::mutex), zlib for
# mingw (OpenCV's imgcodecs links it), wine to run the tests, dpkg-dev plus a deb-src
# entry so that scripts/build-opencv-windows.sh can fetch Debian's OpenCV source, and for the
# Windows archive llvm (llvm-dlltool makes the MSVC import library) and zip; the JSON headers
# (header-only, the same for both builds).
set -euo pipefail
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

# Debian 12 keeps its sources in deb822 form; add the matching source entries once.
src_list=/etc/apt/sources.list.d/quillet-deb-src.sources
if ! grep -rqs '^Types:.*deb-src' /etc/apt/sources.list.d/ && ! grep -qs '^deb-src ' /etc/apt/sources.list; then
  main_list=/etc/apt/sources.list.d/debian.sources
  if [ -f "$main_list" ]; then
    # the same archives as the binary entries, as source entries; not the security archive,
    # whose mirror here serves no sources (a 404 for every .dsc)
    awk -v RS= -v ORS='\n\n' '!/security/' "$main_list" | sed -e 's/^Types:.*/Types: deb-src/' |
      $SUDO tee "$src_list" >/dev/null
  else
    printf 'Types: deb-src\nURIs: http://deb.debian.org/debian\nSuites: bookworm bookworm-updates\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' |
      $SUDO tee "$src_list" >/dev/null
  fi
fi

$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends \
  build-essential cmake ninja-build pkg-config ca-certificates dpkg-dev xz-utils \
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 \
  mingw-w64-x86-64-dev libz-mingw-w64-dev \
  wine wine64 llvm zip unzip \
  nlohmann-json3-dev
