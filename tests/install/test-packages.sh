#!/usr/bin/env bash
# Checks what scripts/package.sh made, used the way an integrator uses it:
#  - the Debian package: lintian finds no error; dpkg installs it into a throw-away root; its
#    files are where they belong; its Depends name the package of every library its binaries
#    link; the installed quillet lists and captures from the simulated camera, the installed
#    Python package runs;
#  - the Windows archive: its files; quillet.lib holds every function of quillet.def at its
#    ordinal; hosts linked against libquillet.dll.a (by hand and through the archive's CMake
#    package) and against quillet.lib run under wine, and so does the archive's quillet.exe;
#  - the arm64 Debian package: lintian; dpkg installs it into a throw-away root; its files; its
#    Depends name the arm64 package of every library its binaries link (as the arm64 root's
#    database knows them, GStreamer's among them); its quillet and Python package run under
#    qemu-aarch64 with the arm64 root's libraries and interpreter, and its capture from the
#    simulated camera writes the same bytes (picture, raw frame, CSV) as this machine's own
#    package; the root's gst-inspect-1.0 and gst-launch-1.0 find and run its quilletsrc, and its
#    quillet serve streams RTSP that ffprobe reads.
# Usage: tests/install/test-packages.sh [deb] [windows] [arm64]   (deb and windows when none is named)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
version=$(head -n 1 "$root/VERSION")
dist=$root/dist
kinds=("$@")
if [ ${#kinds[@]} -eq 0 ]; then kinds=(deb windows); fi
work=$(mktemp -d "${TMPDIR:-/tmp}/quillet-packages.XXXXXX")
cleanup() {
  if [ -d "$work/wine" ]; then WINEPREFIX="$work/wine" wineserver -k 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
unset QUILLET_LIBRARY

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
step() { echo "== $*"; }
# run_in NAME COMMAND...: runs in a folder of its own (capture --version-file writes ../libs_version.txt);
# standard output and error end up in $work/NAME/out and err
run_in() {
  local name=$1
  shift
  mkdir -p "$work/$name/run"
  if ! (cd "$work/$name/run" && "$@" >"$work/$name/out" 2>"$work/$name/err"); then
    cat "$work/$name/err" >&2
    fail "$name: $* failed"
  fi
}

check_deb() {
  local arch multiarch
  arch=$(dpkg --print-architecture)
  multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
  local deb=$dist/quillet_${version}_${arch}.deb
  [ -f "$deb" ] || fail "no $deb (scripts/package.sh deb)"

  step "lintian $(basename "$deb")"
  local lintian_status=0
  lintian --fail-on error "$deb" >"$work/lintian.txt" 2>&1 || lintian_status=$?
  grep -v '^running with root privileges' "$work/lintian.txt" || true
  [ "$lintian_status" -eq 0 ] || fail "lintian reports errors (exit status $lintian_status)"

  step "dpkg --root: install into a throw-away root"
  local target=$work/root
  mkdir -p "$target/var/lib/dpkg/info" "$target/var/lib/dpkg/updates" "$target/var/lib/dpkg/triggers"
  touch "$target/var/lib/dpkg/status"
  # the root has no other package: the dependencies are checked against this system below
  dpkg --root="$target" --log=/dev/null --force-not-root --force-depends -i "$deb" >"$work/dpkg.log" 2>&1 ||
    { cat "$work/dpkg.log"; fail "dpkg -i"; }
  dpkg --root="$target" -s quillet | grep -q '^Status: install ok installed' || fail "dpkg does not list quillet as installed"
  local libdir=$target/usr/lib/$multiarch
  local f
  for f in usr/bin/quillet usr/include/quillet.h "usr/lib/$multiarch/libquillet.so.$version" \
    "usr/lib/$multiarch/cmake/quillet/quillet-config.cmake" \
    "usr/lib/$multiarch/cmake/quillet/quillet-config-version.cmake" "usr/lib/$multiarch/pkgconfig/quillet.pc" \
    lib/udev/rules.d/60-quillet-camera.rules lib/systemd/system/quillet-publish@.service \
    lib/systemd/system/quillet-serve@.service \
    usr/lib/python3/dist-packages/quillet/libquillet.so \
    usr/share/doc/quillet/copyright usr/share/doc/quillet/changelog.gz usr/share/man/man1/quillet.1.gz \
    "usr/lib/$multiarch/gstreamer-1.0/libgstquillet.so" usr/include/gstreamer-1.0/gst/quillet/quillet-meta.h; do
    [ -e "$target/$f" ] || fail "the package has no /$f"
  done
  [ "$(readlink "$libdir/libquillet.so.${version%%.*}")" = "libquillet.so.$version" ] || fail "no libquillet.so.${version%%.*} link"
  grep -qx 'prefix=/usr' "$libdir/pkgconfig/quillet.pc" || fail "quillet.pc's prefix is not /usr"
  ! readelf -d "$target/usr/bin/quillet" | grep -qE 'R(UN)?PATH' || fail "/usr/bin/quillet carries a RUNPATH"

  step "Depends against the libraries the binaries link"
  local depends
  depends=$(dpkg-deb -f "$deb" Depends)
  echo "Depends: $depends"
  local elf needed path owner
  while IFS= read -r -d '' elf; do
    [ "$(head -c 4 "$elf" | od -An -c | tr -d ' ')" = '177ELF' ] || continue
    for needed in $(readelf -d "$elf" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
      case "$needed" in libquillet.so.*) continue ;; esac
      # "name => path (address)", or for the dynamic loader "path (address)"
      path=$(LD_LIBRARY_PATH=$libdir ldd "$elf" | awk -v n="$needed" '
        $1 == n { print $3; exit }
        $1 ~ /^\// && substr($1, length($1) - length(n)) == "/" n { print $1; exit }')
      if [ -z "$path" ] || [ "$path" = "not" ]; then fail "${elf#"$target"} needs $needed, which this system lacks"; fi
      owner=$(dpkg -S "$path" 2>/dev/null || dpkg -S "/usr$path" 2>/dev/null || dpkg -S "${path#/usr}" 2>/dev/null) ||
        fail "no package owns $path"
      owner=${owner%%:*}
      [[ ", $depends," == *", $owner "* || ", $depends," == *", $owner,"* ]] ||
        fail "${elf#"$target"} links $needed of $owner, which Depends does not name"
    done
  done < <(find "$target" -type f -print0)

  step "the installed GStreamer plugin"
  ! readelf -d "$libdir/gstreamer-1.0/libgstquillet.so" | grep -qE 'R(UN)?PATH' ||
    fail "libgstquillet.so carries a RUNPATH"
  # GStreamer of this system, pointed at the root's plugin folder, finds the element there and
  # runs it on the root's library (with the system's filesink beside it)
  local plugins=$libdir/gstreamer-1.0
  run_in deb-gst-inspect env LD_LIBRARY_PATH="$libdir" GST_PLUGIN_SYSTEM_PATH="$plugins" \
    GST_PLUGIN_PATH= GST_REGISTRY="$work/gst-inspect.bin" gst-inspect-1.0 quilletsrc
  grep -q "Filename *$plugins/libgstquillet.so" "$work/deb-gst-inspect/out" ||
    fail "gst-inspect-1.0 does not find quilletsrc in the package's plugin folder"
  run_in deb-gst-launch env LD_LIBRARY_PATH="$libdir" GST_PLUGIN_PATH= \
    GST_PLUGIN_SYSTEM_PATH="$plugins:/usr/lib/$multiarch/gstreamer-1.0" GST_REGISTRY="$work/gst-launch.bin" \
    gst-launch-1.0 -q quilletsrc camera=sim-fast format=temperatures num-buffers=3 ! filesink location=frames.raw
  [ "$(stat -c %s "$work/deb-gst-launch/run/frames.raw")" -eq $((3 * 98304)) ] ||
    fail "the packaged quilletsrc did not write three temperature frames"

  step "HTTPS from the installed quillet serve"
  # with only what Depends brings: no libssl-dev's unversioned libssl.so is needed
  local tls=$work/deb-serve
  mkdir -p "$tls"
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 \
    -addext subjectAltName=IP:127.0.0.1 -keyout "$tls/key.pem" -out "$tls/cert.pem" 2>/dev/null
  LD_LIBRARY_PATH="$libdir" "$target/usr/bin/quillet" serve --camera sim --http 127.0.0.1:0 \
    --tls-cert "$tls/cert.pem" --tls-key "$tls/key.pem" --seconds 20 >"$tls/out" 2>"$tls/err" &
  local serve_pid=$! url="" i
  for i in $(seq 100); do
    url=$(grep -o 'https://[0-9.:]*/' "$tls/out" || true)
    [ -n "$url" ] && break
    sleep 0.1
  done
  [ -n "$url" ] || { cat "$tls/err" >&2; fail "quillet serve gave no https:// address"; }
  for i in $(seq 100); do
    curl -sf --cacert "$tls/cert.pem" "${url}api/cameras/sim-0/measurement" >"$tls/measurement" && break
    sleep 0.1
  done
  grep -q '"sequence"' "$tls/measurement" || { cat "$tls/err" >&2; fail "no measurement over HTTPS"; }
  kill -TERM "$serve_pid"
  wait "$serve_pid" || fail "quillet serve did not end cleanly on SIGTERM"

  step "the installed quillet command and Python package"
  run_in deb-devices "$target/usr/bin/quillet" devices --camera sim
  grep -q '^device 0: 0bda:3901' "$work/deb-devices/out" || fail "quillet devices lists no camera"
  # the system's library search, pointed at the root
  run_in deb-capture env LD_LIBRARY_PATH="$libdir" LD_DEBUG=libs "$target/usr/bin/quillet" capture \
    --camera sim --seconds 1 --out snapshots
  grep -q "calling init: $libdir/libquillet" "$work/deb-capture/err" || fail "quillet did not load the root's libquillet"
  [ -f "$work/deb-capture/run/snapshots/frame-0001.png" ] || fail "quillet capture wrote no snapshot"
  if [ -f "$target/usr/lib/python3/dist-packages/quillet/__main__.py" ]; then
    run_in deb-python env PYTHONPATH="$target/usr/lib/python3/dist-packages" QUILLET_CAMERA=sim-fast \
      /usr/bin/python3 -m quillet devices --camera sim
    grep -q '0bda:3901' "$work/deb-python/out" || fail "python3 -m quillet devices lists no camera"
  else
    echo "SKIP: the packaged Python package has no command line (quillet/__main__.py)"
  fi
}

check_windows() {
  local name=quillet-$version-windows-x86_64
  local zip=$dist/$name.zip
  [ -f "$zip" ] || fail "no $zip (scripts/package.sh windows)"
  step "the archive $(basename "$zip")"
  (cd "$work" && unzip -q "$zip")
  local top=$work/$name
  local f
  for f in bin/quillet.dll bin/quillet.exe include/quillet.h lib/quillet.def lib/libquillet.dll.a lib/quillet.lib \
    lib/cmake/quillet/quillet-config.cmake lib/pkgconfig/quillet.pc python/pyproject.toml python/VERSION \
    python/quillet/quillet.dll README.txt; do
    [ -f "$top/$f" ] || fail "the archive has no $f"
  done
  cmp -s "$top/bin/quillet.dll" "$top/python/quillet/quillet.dll" || fail "the Python package's quillet.dll differs from bin's"

  step "quillet.lib: the functions of quillet.def at their ordinals"
  /usr/bin/python3 - "$top/lib/quillet.lib" "$top/lib/quillet.def" <<'PY'
import re, struct, sys
lib, def_file = sys.argv[1], sys.argv[2]
wanted = dict((m.group(1), int(m.group(2))) for m in re.finditer(r"^\s*(\w+)\s+@(\d+)", open(def_file).read(), re.M))
for name, ordinal in (("ExpData", 1), ("Init", 2)):
    if wanted.get(name) != ordinal:
        sys.exit("quillet.def does not give %s ordinal %d" % (name, ordinal))
data = open(lib, "rb").read()
if not data.startswith(b"!<arch>\n"):
    sys.exit("quillet.lib is not an archive")
found, at = {}, 8
while at + 60 <= len(data):
    size = int(data[at + 48:at + 58])
    member = data[at + 60:at + 60 + size]
    # a short import member: signature 0, 0xffff, then the hint and the symbol and DLL names
    if member[:4] == b"\0\0\xff\xff":
        hint, = struct.unpack_from("<H", member, 16)
        symbol, dll = member[20:].split(b"\0")[:2]
        found[symbol.decode()] = (hint, dll.decode())
    at += 60 + size + (size & 1)
for name, ordinal in sorted(wanted.items(), key=lambda item: item[1]):
    if found.get(name) != (ordinal, "quillet.dll"):
        sys.exit("quillet.lib has %s as %s, not ordinal %d of quillet.dll" % (name, found.get(name), ordinal))
    print("quillet.lib: %s @%d (quillet.dll)" % (name, ordinal))
if set(found) != set(wanted):
    sys.exit("quillet.lib names %s beyond quillet.def" % sorted(set(found) - set(wanted)))
PY

  step "hosts linked with mingw against each import library, under wine"
  local gcc=x86_64-w64-mingw32-gcc-posix
  local run=$work/wine-run
  mkdir -p "$run"
  cp "$top/bin/quillet.dll" "$run/"
  "$gcc" -I"$top/include" -o "$run/host-mingw.exe" "$here/consumer/host.c" -L"$top/lib" -lquillet
  "$gcc" -I"$top/include" -o "$run/host-msvc-lib.exe" "$here/consumer/host.c" "$top/lib/quillet.lib"
  # and with CMake: the archive's package, found where it was unpacked
  if ! cmake -S "$here/consumer" -B "$work/cmake-host" -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_C_COMPILER="$gcc" \
    -Dquillet_DIR="$top/lib/cmake/quillet" -DQUILLET_WANTED_VERSION="$version" >"$work/cmake-host.log" 2>&1 ||
    ! cmake --build "$work/cmake-host" >>"$work/cmake-host.log" 2>&1; then
    cat "$work/cmake-host.log"
    fail "the CMake host"
  fi
  cp "$work/cmake-host/consumer.exe" "$run/host-cmake.exe"
  x86_64-w64-mingw32-objdump -p "$run/host-msvc-lib.exe" >"$work/imports.txt"
  grep -q 'DLL Name: quillet.dll' "$work/imports.txt" || fail "the host linked against quillet.lib does not import quillet.dll"
  export WINEPREFIX=$work/wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
  mkdir -p "$WINEPREFIX"
  wineserver -p </dev/null >/dev/null 2>&1 || [ $? -eq 2 ]
  wine cmd /c exit >/dev/null 2>&1 || true
  local host
  for host in host-mingw host-msvc-lib host-cmake; do
    run_in "$host" env QUILLET_CAMERA=sim-fast wine "$run/$host.exe"
    grep -q "^quillet $version" "$work/$host/out" || fail "$host: no banner"
    echo "$host.exe: $(cat "$work/$host/err")"
  done
  run_in exe-devices wine "$top/bin/quillet.exe" devices --camera sim
  grep -q '^device 0: 0bda:3901' "$work/exe-devices/out" || fail "quillet.exe devices lists no camera"
  run_in exe-capture wine "$top/bin/quillet.exe" capture --camera sim --seconds 1 --out snapshots
  [ -f "$work/exe-capture/run/snapshots/frame-0001.png" ] || fail "quillet.exe capture wrote no snapshot"
  echo "quillet.exe: $(tail -n 1 "$work/exe-capture/err")"
}

check_arm64() {
  local arm_root="${QUILLET_ARM64_ROOT:-/opt/quillet/arm64-root}"
  local multiarch=aarch64-linux-gnu
  local deb=$dist/quillet_${version}_arm64.deb
  local native=$dist/quillet_${version}_$(dpkg --print-architecture).deb
  [ -f "$deb" ] || fail "no $deb (scripts/package.sh arm64)"
  [ -f "$native" ] || fail "no $native to compare with (scripts/package.sh deb)"
  [ -f "$arm_root/.quillet-root" ] || fail "no arm64 root in $arm_root (scripts/make-arm64-root.sh)"
  command -v qemu-aarch64 >/dev/null || fail "no qemu-aarch64 (apt-get install qemu-user)"
  [ "$(dpkg-deb -f "$deb" Architecture)" = arm64 ] || fail "$(basename "$deb") is not for arm64"

  step "lintian $(basename "$deb")"
  local lintian_status=0
  lintian --fail-on error "$deb" >"$work/lintian-arm64.txt" 2>&1 || lintian_status=$?
  grep -v '^running with root privileges' "$work/lintian-arm64.txt" || true
  [ "$lintian_status" -eq 0 ] || fail "lintian reports errors (exit status $lintian_status)"

  step "dpkg --root: install both packages into throw-away roots"
  local target=$work/root-arm64 native_root=$work/root-native
  local r
  for r in "$target" "$native_root"; do
    mkdir -p "$r/var/lib/dpkg/info" "$r/var/lib/dpkg/updates" "$r/var/lib/dpkg/triggers"
    touch "$r/var/lib/dpkg/status"
  done
  dpkg --root="$target" --log=/dev/null --force-not-root --force-depends --force-architecture -i "$deb" \
    >"$work/dpkg-arm64.log" 2>&1 || { cat "$work/dpkg-arm64.log"; fail "dpkg -i $(basename "$deb")"; }
  dpkg --root="$native_root" --log=/dev/null --force-not-root --force-depends -i "$native" \
    >"$work/dpkg-native.log" 2>&1 || { cat "$work/dpkg-native.log"; fail "dpkg -i $(basename "$native")"; }
  local libdir=$target/usr/lib/$multiarch
  local f
  for f in usr/bin/quillet usr/include/quillet.h "usr/lib/$multiarch/libquillet.so.$version" \
    "usr/lib/$multiarch/cmake/quillet/quillet-config.cmake" "usr/lib/$multiarch/pkgconfig/quillet.pc" \
    lib/udev/rules.d/60-quillet-camera.rules lib/systemd/system/quillet-publish@.service \
    usr/lib/python3/dist-packages/quillet/libquillet.so \
    usr/share/doc/quillet/copyright usr/share/doc/quillet/changelog.gz usr/share/man/man1/quillet.1.gz \
    "usr/lib/$multiarch/gstreamer-1.0/libgstquillet.so" usr/include/gstreamer-1.0/gst/quillet/quillet-meta.h; do
    [ -e "$target/$f" ] || fail "the arm64 package has no /$f"
  done
  for f in usr/bin/quillet "usr/lib/$multiarch/gstreamer-1.0/libgstquillet.so"; do
    readelf -h "$target/$f" | grep -q 'Machine:.*AArch64' || fail "/$f is not arm64 code"
    ! readelf -d "$target/$f" | grep -qE 'R(UN)?PATH' || fail "/$f carries a RUNPATH"
  done

  step "Depends against the arm64 libraries the binaries link"
  local depends
  depends=$(dpkg-deb -f "$deb" Depends)
  echo "Depends: $depends"
  local elf needed path owner dir
  while IFS= read -r -d '' elf; do
    [ "$(head -c 4 "$elf" | od -An -c | tr -d ' ')" = '177ELF' ] || continue
    for needed in $(readelf -d "$elf" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
      case "$needed" in libquillet.so.*) continue ;; esac
      path=""
      for dir in "/lib/$multiarch" "/usr/lib/$multiarch" /lib /usr/lib; do
        if [ -e "$arm_root$dir/$needed" ]; then path=$dir/$needed; break; fi
      done
      [ -n "$path" ] || fail "${elf#"$target"} needs $needed, which the arm64 root lacks"
      owner=$(dpkg-query --admindir="$arm_root/var/lib/dpkg" -S "$path" 2>/dev/null ||
        dpkg-query --admindir="$arm_root/var/lib/dpkg" -S "/usr$path" 2>/dev/null ||
        dpkg-query --admindir="$arm_root/var/lib/dpkg" -S "${path#/usr}" 2>/dev/null) ||
        fail "no arm64 package owns $path"
      owner=${owner%%:*}
      [[ ", $depends," == *", $owner "* || ", $depends," == *", $owner,"* ]] ||
        fail "${elf#"$target"} links $needed of $owner, which Depends does not name"
    done
  done < <(find "$target" -type f -print0)
  # the plugin and serve's RTSP link Debian's arm64 GStreamer, and Depends says so
  local gst_package
  for gst_package in libgstreamer1.0-0 libgstreamer-plugins-base1.0-0 libgstrtspserver-1.0-0; do
    [[ ", $depends," == *", $gst_package "* || ", $depends," == *", $gst_package,"* ]] ||
      fail "Depends does not name $gst_package"
  done

  step "the arm64 GStreamer plugin under qemu-aarch64"
  # The root's GStreamer, pointed at the package's plugin folder (and the root's own, for
  # filesink), scanning in process: without binfmt its plugin scanner, an arm64 program, cannot
  # be started.
  local plugins=$libdir/gstreamer-1.0 root_plugins=$arm_root/usr/lib/$multiarch/gstreamer-1.0
  local gst_env=(GST_REGISTRY_FORK=no GST_PLUGIN_PATH= GST_REGISTRY="$work/gst-arm64.bin")
  run_in arm64-gst-inspect env LD_LIBRARY_PATH="$libdir" "${gst_env[@]}" GST_PLUGIN_SYSTEM_PATH="$plugins" \
    qemu-aarch64 -L "$arm_root" "$arm_root/usr/bin/gst-inspect-1.0" quilletsrc
  grep -q "Filename *$plugins/libgstquillet.so" "$work/arm64-gst-inspect/out" ||
    fail "the arm64 gst-inspect-1.0 does not find quilletsrc in the package's plugin folder"
  run_in arm64-gst-launch env LD_LIBRARY_PATH="$libdir" "${gst_env[@]}" \
    GST_PLUGIN_SYSTEM_PATH="$plugins:$root_plugins" qemu-aarch64 -L "$arm_root" \
    "$arm_root/usr/bin/gst-launch-1.0" -q quilletsrc camera=sim-fast format=temperatures num-buffers=3 ! \
    filesink location=frames.raw
  [ "$(stat -c %s "$work/arm64-gst-launch/run/frames.raw")" -eq $((3 * 98304)) ] ||
    fail "the packaged arm64 quilletsrc did not write three temperature frames"

  step "RTSP from the arm64 quillet serve under qemu-aarch64"
  # the media is made at the first DESCRIBE: its SDP names H.264 only once the root's appsrc,
  # x264enc and rtph264pay have made the stream's first picture
  local rtsp=$work/arm64-rtsp
  mkdir -p "$rtsp"
  env LD_LIBRARY_PATH="$libdir" "${gst_env[@]}" GST_PLUGIN_SYSTEM_PATH="$root_plugins" \
    qemu-aarch64 -L "$arm_root" "$target/usr/bin/quillet" serve --camera sim --http 127.0.0.1:0 \
    --rtsp 127.0.0.1:0 --seconds 120 >"$rtsp/out" 2>"$rtsp/err" &
  local rtsp_pid=$! rtsp_url="" i
  for i in $(seq 600); do
    rtsp_url=$(grep -o 'rtsp://[0-9.:]*/[^ ]*' "$rtsp/out" || true)
    [ -n "$rtsp_url" ] && break
    kill -0 "$rtsp_pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ -z "$rtsp_url" ]; then
    kill "$rtsp_pid" 2>/dev/null || true
    cat "$rtsp/err" >&2
    fail "the arm64 quillet serve gave no rtsp:// address"
  fi
  local described=0 rtsp_status=0
  /usr/bin/python3 - "$rtsp_url" >"$rtsp/sdp" <<'PY' || described=$?
import re, socket, sys
url = sys.argv[1]
host, port = re.match(r"rtsp://([^:/]+):(\d+)/", url).groups()
with socket.create_connection((host, int(port)), timeout=120) as s:
    s.sendall(("DESCRIBE %s RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n" % url).encode())
    answer = b""
    while True:
        head, end, body = answer.partition(b"\r\n\r\n")
        length = re.search(rb"Content-Length: *(\d+)", head, re.I)
        if end and len(body) >= (int(length.group(1)) if length else 0):
            break
        chunk = s.recv(65536)
        if not chunk:
            break
        answer += chunk
head, _, body = answer.partition(b"\r\n\r\n")
if not head.startswith(b"RTSP/1.0 200"):
    sys.exit("DESCRIBE answered %r" % head[:200])
sys.stdout.write(body.decode(errors="replace"))
PY
  kill -TERM "$rtsp_pid"
  wait "$rtsp_pid" || rtsp_status=$?
  [ "$described" -eq 0 ] || { cat "$rtsp/err" >&2; fail "no DESCRIBE of $rtsp_url"; }
  grep -q '^a=rtpmap:96 H264/90000' "$rtsp/sdp" || fail "the arm64 RTSP stream is not H.264: $(cat "$rtsp/sdp")"
  grep -q 'sprop-parameter-sets=' "$rtsp/sdp" || fail "the arm64 RTSP stream has no encoded picture yet"
  [ "$rtsp_status" -eq 0 ] || { cat "$rtsp/err" >&2; fail "the arm64 quillet serve did not end cleanly on SIGTERM"; }
  echo "arm64 RTSP: $rtsp_url is H.264"

  step "the arm64 quillet and Python package under qemu-aarch64"
  local qemu=(qemu-aarch64 -L "$arm_root")
  run_in arm64-devices env LD_LIBRARY_PATH="$libdir" "${qemu[@]}" "$target/usr/bin/quillet" devices --camera sim
  grep -q '^device 0: 0bda:3901' "$work/arm64-devices/out" || fail "the arm64 quillet devices lists no camera"
  # Both capture the one frame of a recording made here: a paced camera's first snapshot is
  # whichever frame is newest when it is taken, which under emulation may be a later one.
  local native_lib=$native_root/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)
  run_in one-frame env LD_LIBRARY_PATH="$native_lib" "$native_root/usr/bin/quillet" record \
    --camera sim --seconds 0.01 --out "$work/one-frame.mkv"
  run_in arm64-capture env LD_LIBRARY_PATH="$libdir" "${qemu[@]}" "$target/usr/bin/quillet" capture \
    --camera "replay:$work/one-frame.mkv" --seconds 0 --csv --out snapshots
  run_in native-capture env LD_LIBRARY_PATH="$native_lib" "$native_root/usr/bin/quillet" capture \
    --camera "replay:$work/one-frame.mkv" --seconds 0 --csv --out snapshots
  for f in frame-0001.png frame-0001-raw.png frame-0001.csv; do
    [ -f "$work/arm64-capture/run/snapshots/$f" ] || fail "the arm64 capture wrote no $f"
    cmp "$work/arm64-capture/run/snapshots/$f" "$work/native-capture/run/snapshots/$f" ||
      fail "the arm64 capture's $f differs from this machine's"
  done
  echo "arm64 capture: frame-0001.png, frame-0001-raw.png and frame-0001.csv as on $(dpkg --print-architecture)"
  if [ -f "$target/usr/lib/python3/dist-packages/quillet/__main__.py" ]; then
    run_in arm64-python env PYTHONPATH="$target/usr/lib/python3/dist-packages" QUILLET_CAMERA=sim-fast \
      LD_LIBRARY_PATH="$libdir" "${qemu[@]}" "$arm_root/usr/bin/python3" -m quillet devices --camera sim
    grep -q '0bda:3901' "$work/arm64-python/out" || fail "the arm64 python3 -m quillet devices lists no camera"
  else
    echo "SKIP: the packaged Python package has no command line (quillet/__main__.py)"
  fi
}

for kind in "${kinds[@]}"; do
  case "$kind" in
  deb) check_deb ;;
  windows) check_windows ;;
  arm64) check_arm64 ;;
  *) fail "unknown package '$kind' (deb, windows, arm64)" ;;
  esac
done
echo "== packages fine"
