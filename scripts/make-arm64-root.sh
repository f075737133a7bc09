#!/usr/bin/env bash
# Makes, once, the arm64 root the arm64 build uses as its sysroot, its tests run in under
# qemu-aarch64, and dpkg-shlibdeps reads the arm64 package's dependencies from: Debian's own
# arm64 packages, unpacked by mmdebstrap from the machine's apt sources. Several of these cannot
# be installed beside their amd64 twins, hence a root of their own.
#
#   QUILLET_ARM64_ROOT  where the root is made (default /opt/quillet/arm64-root); the arm64
#                       preset and cmake/aarch64-linux-gnu.cmake look there
#
# Nothing in the root is run while it is made (there is no binfmt here to run it by): the
# packages are unpacked only, and their control files are written into the root's dpkg database
# as if installed, which is all a sysroot, qemu and dpkg-shlibdeps need. A root made from the same
# package list is kept, so a second run takes a second.
set -euo pipefail
root="${QUILLET_ARM64_ROOT:-/opt/quillet/arm64-root}"

# What the build, the tests and the Python package need; their dependencies come along.
packages=(
  libc6-dev libstdc++-12-dev
  libopencv-core-dev libopencv-imgproc-dev libopencv-highgui-dev libopencv-imgcodecs-dev
  libgtest-dev libgmock-dev libbenchmark-dev libhwy-dev
  zlib1g-dev libavformat-dev libavcodec-dev libavutil-dev
  libmosquitto-dev nlohmann-json3-dev
  libcivetweb-dev libturbojpeg0-dev libssl-dev libmodbus-dev
  python3 python3-numpy
  # the GStreamer plugin and serve's RTSP: headers, and for the tests GStreamer's own programs
  # and the elements the pipelines use (x264enc for RTSP, avenc_ffv1 for recording)
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libgstrtspserver-1.0-dev
  gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good
  gstreamer1.0-plugins-ugly gstreamer1.0-libav
)
key="$(printf '%s\n' "${packages[@]}" "format 5" | sha256sum | cut -c1-16)"
if [ -f "$root/.quillet-root" ] && [ "$(cat "$root/.quillet-root")" = "$key" ]; then
  echo "== arm64 root: already in $root"
  exit 0
fi
for tool in mmdebstrap dpkg-deb; do
  if ! command -v "$tool" >/dev/null; then
    echo "make-arm64-root: $tool is missing (run scripts/install-deps.sh)" >&2
    exit 1
  fi
done

started=$SECONDS
new="$root.new"
rm -rf "$new"
mkdir -p "$(dirname "$root")"
include="$(
  IFS=,
  echo "${packages[*]}"
)"
# From the machine's own apt sources (no mirror named); the packages are kept in the root's apt
# cache until their control files are read.
mmdebstrap --quiet --mode=auto --variant=extract --architectures=arm64 --include="$include" \
  --skip=download/empty --skip=cleanup/apt/cache bookworm "$new"

# The dpkg database: each package's fields as installed, its file list and control files.
admin="$new/var/lib/dpkg"
mkdir -p "$admin/info"
: >"$admin/status"
echo 1 >"$admin/info/format" # file names of Multi-Arch: same packages carry their architecture
for deb in "$new"/var/cache/apt/archives/*.deb; do
  name="$(dpkg-deb -f "$deb" Package)"
  arch="$(dpkg-deb -f "$deb" Architecture)"
  # dpkg names the files of a package of a foreign architecture (or Multi-Arch: same) NAME:ARCH
  stem="$name"
  if [ "$(dpkg-deb -f "$deb" Multi-Arch)" = "same" ]; then stem="$name:$arch"; fi
  {
    dpkg-deb -f "$deb" | sed '/^Package:/a Status: install ok installed'
    echo
  } >>"$admin/status"
  dpkg-deb --fsys-tarfile "$deb" | tar -t | sed -e 's|^\./|/|' -e 's|/$||' -e '/^\.\?$/d' \
    >"$admin/info/$stem.list"
  control="$(mktemp -d)"
  dpkg-deb -e "$deb" "$control"
  for file in shlibs symbols triggers; do
    if [ -f "$control/$file" ]; then cp "$control/$file" "$admin/info/$stem.$file"; fi
  done
  # The links update-alternatives would make (the BLAS and LAPACK that OpenCV needs, say): each
  # to the package's own choice, where nothing else made that link first.
  if [ -f "$control/postinst" ]; then
    sed -e ':a' -e '/\\$/{N;s/\\\n//;ba}' "$control/postinst" | tr -s ' \t' '  ' | tr -d '"' |
      { grep -o 'update-alternatives --install [^ ]* [^ ]* [^ ]* [0-9]*' || true; } |
      while read -r _ _ link _ path _; do
        case "$link$path" in *'$'*) continue ;; esac
        if [ ! -e "$new$link" ] && [ ! -L "$new$link" ]; then
          mkdir -p "$(dirname "$new$link")"
          ln -s "$path" "$new$link"
        fi
      done
  fi
  rm -rf "$control"
done
rm -f "$new"/var/cache/apt/archives/*.deb

# Absolute symbolic links point into the host from outside the root: made relative, so that the
# cross linker and qemu find the root's own files.
find "$new" -type l -lname '/*' -print0 | while IFS= read -r -d '' link; do
  target="$(readlink "$link")"
  ln -sfn "$(realpath -m -s --relative-to="$(dirname "$link")" "$new$target")" "$link"
done
echo "$key" >"$new/.quillet-root"
rm -rf "$root"
mv "$new" "$root"
echo "== arm64 root: $root, $(du -sh "$root" | cut -f1), $((SECONDS - started)) s"
