#!/usr/bin/env bash
# Installs what building and testing quillet needs, from Debian 12's packages.
set -euo pipefail
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends \
  build-essential cmake ninja-build pkg-config git ca-certificates \
  libopencv-core-dev libopencv-imgproc-dev libopencv-highgui-dev libopencv-imgcodecs-dev \
  libgtest-dev libgmock-dev libbenchmark-dev \
  clang libclang-rt-14-dev \
  zlib1g-dev python3 python3-numpy \
  libavformat-dev libavcodec-dev libavutil-dev ffmpeg \
  xvfb xauth xdotool imagemagick \
  dpkg-dev lintian python3-venv python3-setuptools python3-wheel \
  libmosquitto-dev mosquitto mosquitto-clients openssl \
  nlohmann-json3-dev \
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev gstreamer1.0-tools \
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-libav
# Highway, the image kernels' vector instructions; the arm64 build: Debian's cross toolchain, the
# arm64 root's maker and the emulator its tests run under
$SUDO apt-get install -y -q --no-install-recommends \
  libhwy-dev crossbuild-essential-arm64 mmdebstrap qemu-user
# quillet serve: the HTTP and WebSocket server, JPEG, OpenSSL (HTTPS, and the unversioned
# libssl.so that civetweb loads at run time), and the clients its tests drive it with
$SUDO apt-get install -y -q --no-install-recommends \
  libcivetweb-dev libturbojpeg0-dev libssl-dev curl ffmpeg \
  python3-websocket python3-selenium chromium chromium-driver
# quillet serve --modbus: the Modbus TCP server, and the clients its tests read it with
$SUDO apt-get install -y -q --no-install-recommends \
  libmodbus-dev mbpoll python3-pymodbus
# quillet serve --rtsp: GStreamer's RTSP server, the elements of its media (appsrc, rtph264pay,
# x264enc) and the clients its tests read it with
$SUDO apt-get install -y -q --no-install-recommends \
  libgstrtspserver-1.0-dev libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev \
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-ugly \
  gstreamer1.0-tools ffmpeg
