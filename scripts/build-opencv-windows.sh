#!/usr/bin/env bash
# Builds, once, the libraries the Windows build needs that Debian ships no mingw-w64 build of:
# a minimal static OpenCV (core, imgproc, imgcodecs, highgui), libpng for its PNG codec,
# GoogleTest, Google Benchmark, Highway (the image kernels' vector instructions), and a minimal static FFmpeg (FFV1 and Matroska for recordings,
# MPEG-4 Part 2 and MP4 for the view's coloured videos). All come from Debian's own sources (apt-get source, and
# the GoogleTest source that libgtest-dev installs in /usr/src/googletest); nothing is
# downloaded from anywhere else.
#
#   QUILLET_WINDOWS_DEPS       where they are installed (default /opt/quillet/mingw-w64);
#                              the windows preset and cmake/mingw-w64-x86_64.cmake look there
#   QUILLET_WINDOWS_DEPS_WORK  where the sources are unpacked and built
#                              (default ~/.cache/quillet/mingw-w64-src; safe to delete)
#   JOBS                       parallel compile jobs (default: the number of processors)
#
# A library already installed (its stamp file in $QUILLET_WINDOWS_DEPS/.stamps) is kept, so a
# second run takes a second. Needs scripts/install-windows-deps.sh to have run. Two runs at once
# (two test runs on one machine) take turns: each holds a lock on $QUILLET_WINDOWS_DEPS.lock
# while it builds, and the second then finds the first one's libraries in place.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
prefix="${QUILLET_WINDOWS_DEPS:-/opt/quillet/mingw-w64}"
work="${QUILLET_WINDOWS_DEPS_WORK:-${XDG_CACHE_HOME:-$HOME/.cache}/quillet/mingw-w64-src}"
jobs="${JOBS:-$(nproc)}"
toolchain="$root/cmake/mingw-w64-x86_64.cmake"
sysroot=/usr/x86_64-w64-mingw32
stamps="$prefix/.stamps"
mkdir -p "$(dirname "$prefix")"
exec 9>"$prefix.lock"
if ! flock -n 9; then
  echo "== another build of the Windows libraries holds $prefix.lock: waiting for it"
  flock 9
fi
mkdir -p "$prefix" "$work" "$stamps"

common=(-G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DQUILLET_WINDOWS_DEPS="$prefix"
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF
  -DZLIB_LIBRARY="$sysroot/lib/libz.a" -DZLIB_INCLUDE_DIR="$sysroot/include")

# Unpacks Debian's source package $1 into $work (once) and prints its folder.
debian_source()
{
  local package="$1" dir
  dir="$(find "$work" -mindepth 1 -maxdepth 1 -type d -name "$2" | head -n 1)"
  if [ -z "$dir" ]; then
    (cd "$work" && apt-get source -q --only-source "$package" >&2)
    dir="$(find "$work" -mindepth 1 -maxdepth 1 -type d -name "$2" | head -n 1)"
  fi
  if [ -z "$dir" ]; then
    echo "build-opencv-windows: no source of $package (is there a deb-src entry? run scripts/install-windows-deps.sh)" >&2
    exit 1
  fi
  echo "$dir"
}

# Configures, builds and installs the CMake project in $2 as library $1, unless its stamp is there.
build_once()
{
  local name="$1" src="$2"
  shift 2
  if [ -f "$stamps/$name" ]; then
    echo "== $name: already in $prefix"
    return
  fi
  local started=$SECONDS
  echo "== $name: building from $src"
  rm -rf "$work/build-$name"
  cmake -S "$src" -B "$work/build-$name" "${common[@]}" "$@" >"$work/build-$name.log" 2>&1 ||
    { tail -n 40 "$work/build-$name.log"; exit 1; }
  cmake --build "$work/build-$name" -j "$jobs" >>"$work/build-$name.log" 2>&1 ||
    { tail -n 40 "$work/build-$name.log"; exit 1; }
  cmake --install "$work/build-$name" >>"$work/build-$name.log" 2>&1 ||
    { tail -n 40 "$work/build-$name.log"; exit 1; }
  touch "$stamps/$name"
  echo "== $name: $((SECONDS - started)) s"
}

png_src="$(debian_source libpng1.6 'libpng1.6-*')"
build_once libpng "$png_src" -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF -DPNG_EXECUTABLES=OFF \
  -DPNG_BUILD_ZLIB=OFF -DSKIP_INSTALL_PROGRAMS=ON -DSKIP_INSTALL_FILES=ON

opencv_src="$(debian_source opencv 'opencv-4*')"
opencv_off=()
for feature in JPEG TIFF WEBP OPENJPEG JASPER OPENEXR PROTOBUF QUIRC ADE FFMPEG IPP ITT OPENCL \
  LAPACK EIGEN CUDA VTK GTK QT OPENGL DSHOW MSMF DIRECTX GSTREAMER 1394 TBB OPENMP CAROTENE \
  OPENVX HALIDE VULKAN GDAL GDCM IMGCODEC_HDR IMGCODEC_SUNRASTER IMGCODEC_PFM OBSENSOR; do
  opencv_off+=("-DWITH_$feature=OFF")
done
build_once opencv "$opencv_src" "${opencv_off[@]}" \
  -DBUILD_LIST=core,imgproc,imgcodecs,highgui -DWITH_WIN32UI=ON -DWITH_PNG=ON -DBUILD_PNG=OFF \
  -DPNG_LIBRARY="$prefix/lib/libpng16.a" -DPNG_PNG_INCLUDE_DIR="$prefix/include" -DBUILD_ZLIB=OFF \
  -DOPENCV_DOWNLOAD_TRIES_LIST= -DBUILD_TESTS=OFF -DBUILD_PERF_TESTS=OFF -DBUILD_EXAMPLES=OFF \
  -DBUILD_opencv_apps=OFF -DBUILD_opencv_python2=OFF -DBUILD_opencv_python3=OFF -DBUILD_JAVA=OFF \
  -DBUILD_DOCS=OFF -DBUILD_opencv_world=OFF -DENABLE_PRECOMPILED_HEADERS=OFF \
  -DOPENCV_GENERATE_PKGCONFIG=OFF -DINSTALL_C_EXAMPLES=OFF -DINSTALL_PYTHON_EXAMPLES=OFF

# GoogleTest: the source libgtest-dev installs, the same version as the Linux build's.
build_once googletest /usr/src/googletest -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON -Dgtest_disable_pthreads=OFF

# Highway, static; its own tests and contrib libraries are not needed. Its code for AVX2 and
# AVX-512 spills 32- and 64-byte registers to a stack Windows aligns to 16 bytes only: the
# assembler turns every aligned vector move into an unaligned one, as for quillet's own kernels.
highway_src="$(debian_source highway 'highway-*')"
build_once highway "$highway_src" -DHWY_ENABLE_TESTS=OFF -DHWY_ENABLE_EXAMPLES=OFF \
  -DHWY_ENABLE_CONTRIB=OFF -DHWY_ENABLE_INSTALL=ON -DHWY_FORCE_STATIC_LIBS=ON -DBUILD_TESTING=OFF \
  -DHWY_WARNINGS_ARE_ERRORS=OFF -DCMAKE_CXX_FLAGS=-Wa,-muse-unaligned-vector-move

# Debian reads no git tags for the version; 0.0.0 makes it take the one in project()
benchmark_src="$(debian_source benchmark 'benchmark-*')"
build_once benchmark "$benchmark_src" -DBENCHMARK_ENABLE_TESTING=OFF -DBENCHMARK_ENABLE_GTEST_TESTS=OFF \
  -DBENCHMARK_ENABLE_WERROR=OFF -DBENCHMARK_ENABLE_INSTALL=ON -DBENCHMARK_INSTALL_DOCS=OFF \
  -DGIT_VERSION=0.0.0

# FFmpeg: only what a recording needs (the codecs quillet record writes: FFV1, FFVHUFF and PNG,
# the last with mingw's zlib; the Matroska container, plain files) and the view's coloured video
# (libavcodec's own MPEG-4 Part 2 encoder in MP4), static, and nothing else detected from the
# build machine, so that quillet.dll still imports only Windows' own DLLs. FFmpeg builds with its own configure script, not CMake.
# No assembler kernels: FFV1 has none worth a further build tool (nasm). The stamp names what is
# in the build, so that a prefix built before the last codec was added is built again.
ffmpeg_src="$(debian_source ffmpeg 'ffmpeg-*')"
if [ -f "$stamps/ffmpeg-codecs" ]; then
  echo "== ffmpeg: already in $prefix"
else
  started=$SECONDS
  echo "== ffmpeg: building from $ffmpeg_src"
  rm -rf "$work/build-ffmpeg"
  mkdir -p "$work/build-ffmpeg"
  (cd "$work/build-ffmpeg" && "$ffmpeg_src/configure" --prefix="$prefix" \
    --enable-cross-compile --target-os=mingw32 --arch=x86_64 \
    --cross-prefix=x86_64-w64-mingw32- --cc=x86_64-w64-mingw32-gcc-posix \
    --cxx=x86_64-w64-mingw32-g++-posix --pkg-config=false \
    --enable-static --disable-shared --disable-autodetect --disable-everything \
    --disable-programs --disable-doc --disable-network --disable-debug \
    --disable-avdevice --disable-avfilter --disable-swscale --disable-swresample \
    --disable-postproc --disable-x86asm --enable-w32threads \
    --enable-encoder=ffv1 --enable-decoder=ffv1 --enable-encoder=mpeg4 \
    --enable-encoder=ffvhuff --enable-decoder=ffvhuff --enable-zlib \
    --enable-encoder=png --enable-decoder=png \
    --enable-muxer=matroska --enable-demuxer=matroska --enable-muxer=mp4 --enable-protocol=file) \
    >"$work/build-ffmpeg.log" 2>&1 || { tail -n 40 "$work/build-ffmpeg.log"; exit 1; }
  make -C "$work/build-ffmpeg" -j "$jobs" >>"$work/build-ffmpeg.log" 2>&1 ||
    { tail -n 40 "$work/build-ffmpeg.log"; exit 1; }
  make -C "$work/build-ffmpeg" install >>"$work/build-ffmpeg.log" 2>&1 ||
    { tail -n 40 "$work/build-ffmpeg.log"; exit 1; }
  touch "$stamps/ffmpeg-codecs"
  echo "== ffmpeg: $((SECONDS - started)) s"
fi

# OpenSSL, for the TLS of quillet publish's MQTT client: the libraries alone, static. It builds
# with its own Configure script, not CMake; its mingw64 target is OpenSSL's own.
openssl_src="$(debian_source openssl 'openssl-3*')"
if [ -f "$stamps/openssl" ]; then
  echo "== openssl: already in $prefix"
else
  started=$SECONDS
  echo "== openssl: building from $openssl_src"
  rm -rf "$work/build-openssl"
  mkdir -p "$work/build-openssl"
  (cd "$work/build-openssl" && "$openssl_src/Configure" mingw64 \
    --cross-compile-prefix=x86_64-w64-mingw32- --prefix="$prefix" --libdir=lib \
    no-shared no-tests no-module no-engine no-legacy) \
    >"$work/build-openssl.log" 2>&1 || { tail -n 40 "$work/build-openssl.log"; exit 1; }
  make -C "$work/build-openssl" -j "$jobs" build_libs >>"$work/build-openssl.log" 2>&1 ||
    { tail -n 40 "$work/build-openssl.log"; exit 1; }
  make -C "$work/build-openssl" install_dev >>"$work/build-openssl.log" 2>&1 ||
    { tail -n 40 "$work/build-openssl.log"; exit 1; }
  touch "$stamps/openssl"
  echo "== openssl: $((SECONDS - started)) s"
fi

# libmosquitto, the MQTT client of quillet publish: the client library alone, static, with TLS
# through the OpenSSL above. Its CMake file names MSVC's pthreads by a fixed C:\ path; mingw-w64
# brings its own (winpthreads), so the copy unpacked here links that instead.
mosquitto_src="$(debian_source mosquitto 'mosquitto-2*')"
sed -i -e 's|C:\\\\pthreads\\\\Pre-built.2\\\\lib\\\\x[0-9]*\\\\pthreadVC2.lib|pthread|' \
  -e 's|C:\\\\pthreads\\\\Pre-built.2\\\\include||' "$mosquitto_src/CMakeLists.txt"
build_once mosquitto-tls "$mosquitto_src" -DWITH_STATIC_LIBRARIES=ON -DWITH_THREADING=ON \
  -DWITH_TLS=ON -DOPENSSL_ROOT_DIR="$prefix" -DOPENSSL_USE_STATIC_LIBS=ON \
  -DWITH_BROKER=OFF -DWITH_APPS=OFF -DWITH_PLUGINS=OFF -DWITH_CLIENTS=OFF \
  -DWITH_CJSON=OFF -DWITH_LIB_CPP=OFF -DWITH_SOCKS=OFF -DDOCUMENTATION=OFF

# civetweb, the HTTP and WebSocket server of quillet serve: the C library alone, static,
# without its own TLS (quillet serve puts OpenSSL in front of it) and without scripting.
civetweb_src="$(debian_source civetweb 'civetweb-1*')"
build_once civetweb "$civetweb_src" -DCIVETWEB_ENABLE_SSL=OFF -DCIVETWEB_ENABLE_WEBSOCKETS=ON \
  -DCIVETWEB_BUILD_TESTING=OFF -DCIVETWEB_ENABLE_SERVER_EXECUTABLE=OFF -DCIVETWEB_ENABLE_CXX=OFF \
  -DCIVETWEB_ENABLE_ASAN=OFF -DCIVETWEB_ENABLE_LUA=OFF -DCIVETWEB_ENABLE_DUKTAPE=OFF

# libjpeg-turbo's TurboJPEG, the JPEG coder of quillet serve: static, without its assembler
# kernels (no nasm needed). Its libraries go to the prefix's lib/ by an absolute path: a
# relative one lands beside the build.
jpeg_src="$(debian_source libjpeg-turbo 'libjpeg-turbo-*')"
build_once libjpeg-turbo "$jpeg_src" -DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_TURBOJPEG=ON \
  -DWITH_SIMD=OFF -DCMAKE_INSTALL_LIBDIR="$prefix/lib"

echo "== Windows libraries in $prefix"
