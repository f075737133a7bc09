"""quillet serve --rtsp from outside, as a video recorder sees it: the built program on a simulated
camera, read by ffprobe and ffmpeg (Debian's), and by a client of the test's own that sets up a
stream over TCP and then stops reading.

Environment: QUILLET_CLI (the program), QUILLET_LIBRARY (the library it loads), QUILLET_SUPP
(the sanitizer's suppressions of GStreamer, for a sanitized build)."""
import base64
import os
import re
import socket
import subprocess
import tempfile
import threading
import time
import unittest

CLI = os.environ.get("QUILLET_CLI", "quillet")
# a cross build's program runs through the emulator (qemu-aarch64 and its root)
EMULATOR = os.environ.get("QUILLET_TEST_EMULATOR", "").split()
# Every wait has a bound; a sanitized build runs several times slower, so the bounds are wide.
START_S = 60
CLIENT_S = 90


class Serve:
    """quillet serve with RTSP on free ports, its URLs read from its first lines."""

    def __init__(self, *extra, env=None):
        self.dir = tempfile.mkdtemp(prefix="quillet-rtsp-")
        self.err_path = os.path.join(self.dir, "err.txt")
        child_env = dict(os.environ)
        child_env.update(env or {})
        args = [*EMULATOR, CLI, "serve", "--camera", "sim", "--http", "127.0.0.1:0", "--rtsp",
                "127.0.0.1:0"]
        if "--library" not in extra and os.environ.get("QUILLET_LIBRARY"):
            args += ["--library", os.environ["QUILLET_LIBRARY"]]
        self.err = open(self.err_path, "w")
        self.process = subprocess.Popen(args + list(extra), stdout=subprocess.PIPE,
                                        stderr=self.err, stdin=subprocess.DEVNULL, text=True,
                                        env=child_env)
        self.urls = []
        lines = []
        # the page's line comes first, then one RTSP line a camera; a reader thread keeps the
        # wait bounded even when the program prints nothing
        done = threading.Event()

        def read():
            for line in self.process.stdout:
                lines.append(line)
                if line.startswith("quillet serve: rtsp://"):
                    self.urls.append(line.split(": ", 1)[1].strip())
                    done.set()
            done.set()

        threading.Thread(target=read, daemon=True).start()
        if not done.wait(START_S) or not self.urls:
            self.stop()
            raise AssertionError("serve gave no RTSP address; it wrote %r and on standard error %r"
                                 % (lines, self.stderr()))

    def stderr(self):
        with open(self.err_path) as f:
            return f.read()

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(START_S)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.err.close()
        return self.process.returncode


def with_credentials(url, user, password):
    return url.replace("rtsp://", "rtsp://%s:%s@" % (user, password), 1)


def probe(url):
    """ffprobe's view of the stream: (exit status, {codec_name, width, height}, its stderr)."""
    r = subprocess.run(["ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_entries",
                        "stream=codec_name,width,height", "-of", "default=noprint_wrappers=1",
                        url], capture_output=True, text=True, timeout=CLIENT_S)
    fields = dict(line.split("=", 1) for line in r.stdout.splitlines() if "=" in line)
    return r.returncode, fields, r.stderr


def frames_in(url, seconds, out):
    """Starts ffmpeg decoding a second more than seconds of the stream, each decoded frame's time
    written to out."""
    log = open(out, "w")
    process = subprocess.Popen(["ffmpeg", "-nostdin", "-rtsp_transport", "tcp", "-i", url, "-t",
                                str(seconds + 1), "-vf", "showinfo", "-fps_mode", "passthrough",
                                "-f", "null", "-"], stdout=subprocess.DEVNULL, stderr=log)
    log.close()
    return process


def count_frames(path, seconds=5):
    """The frames decoded in the first seconds from the first one decoded. A viewer joining a
    stream mid-way starts at a key frame, so its first frames' times are the stream's to choose;
    the frames from there on are what it was sent."""
    with open(path) as f:
        times = [float(t) for t in re.findall(r"pts_time:([0-9.]+)", f.read())]
    return sum(1 for t in times if t < times[0] + seconds - 0.02) if times else 0


def frame_times(path):
    with open(path) as f:
        return [float(t) for t in re.findall(r"pts_time:([0-9.]+)", f.read())]


def decoded_frames(url, frames):
    """The frames ffmpeg decodes of the stream, up to frames, waiting at most CLIENT_S for them;
    with its error output."""
    try:
        r = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", "tcp", "-i",
                            url, "-frames:v", str(frames), "-f", "framecrc", "-"],
                           capture_output=True, text=True, timeout=CLIENT_S)
    except subprocess.TimeoutExpired as e:
        out = e.stdout.decode() if isinstance(e.stdout, bytes) else (e.stdout or "")
        return sum(1 for line in out.splitlines() if line and not line.startswith("#")), \
            "no more frames within %d s" % CLIENT_S
    return sum(1 for line in r.stdout.splitlines() if line and not line.startswith("#")), r.stderr


def one_picture(url):
    """One decoded picture as RGB bytes, with its width and height."""
    rc, fields, err = probe(url)
    if rc != 0:
        raise AssertionError("ffprobe failed: " + err)
    w, h = int(fields["width"]), int(fields["height"])
    r = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", "tcp", "-i", url,
                        "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"],
                       capture_output=True, timeout=CLIENT_S)
    if r.returncode != 0 or len(r.stdout) != w * h * 3:
        raise AssertionError("no picture decoded: %r" % r.stderr)
    return r.stdout, w, h


class StalledClient:
    """Sets a stream up over TCP (interleaved in the RTSP connection), plays it and then never
    reads again, with a small receive buffer, so that the server's sends to it back up."""

    def __init__(self, url, authorization=None):
        m = re.match(r"rtsp://([^:/]+):(\d+)(/.*)", url)
        host, port = m.group(1), int(m.group(2))
        self.url = url
        self.auth = authorization
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self.sock.settimeout(CLIENT_S)
        self.sock.connect((host, port))
        self.cseq = 0
        self.pending = b""
        answer = self.request("DESCRIBE", url, ["Accept: application/sdp"])
        body = answer.split(b"\r\n\r\n", 1)[1]
        control = re.search(rb"a=control:(\S+)", body.split(b"m=video", 1)[1]).group(1).decode()
        track = control if control.startswith("rtsp://") else url.rstrip("/") + "/" + control
        answer = self.request("SETUP", track,
                              ["Transport: RTP/AVP/TCP;unicast;interleaved=0-1"])
        session = re.search(rb"Session: *([^;\r\n]+)", answer).group(1).decode()
        self.request("PLAY", url, ["Session: " + session, "Range: npt=0-"])

    def request(self, method, url, headers):
        self.cseq += 1
        lines = ["%s %s RTSP/1.0" % (method, url), "CSeq: %d" % self.cseq] + headers
        if self.auth:
            lines.append("Authorization: " + self.auth)
        self.sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        # the answer: its head and a body of Content-Length; interleaved data before it is skipped
        data = self.pending
        while True:
            while data.startswith(b"$") and len(data) >= 4:
                size = int.from_bytes(data[2:4], "big")
                if len(data) < 4 + size:
                    break
                data = data[4 + size:]
            head_end = data.find(b"\r\n\r\n")
            if not data.startswith(b"$") and head_end >= 0:
                head = data[:head_end]
                length = re.search(rb"Content-Length: *(\d+)", head, re.I)
                total = head_end + 4 + (int(length.group(1)) if length else 0)
                if len(data) >= total:
                    self.pending = data[total:]
                    if not head.startswith(b"RTSP/1.0 200"):
                        raise AssertionError("%s refused: %r" % (method, head))
                    return data[:total]
            chunk = self.sock.recv(65536)
            if not chunk:
                raise AssertionError("the server closed the connection during " + method)
            data += chunk

    def unread(self):
        """Bytes waiting in the socket, unread."""
        import fcntl
        import struct
        import termios
        return struct.unpack("i", fcntl.ioctl(self.sock.fileno(), termios.FIONREAD, b"\0" * 4))[0]

    def close(self):
        self.sock.close()


def at_the_cameras_rate(test):
    """A test that counts the frames of a live stream at the camera's exact rate, which the
    encoder cannot keep under the thread sanitizer's slowdown: it runs in the default and
    address-sanitizer builds."""
    return unittest.skipIf(os.environ.get("QUILLET_TEST_THREAD_SANITIZER"),
                           "the encoder does not keep the camera's rate under the thread "
                           "sanitizer")(test)


class Stream(unittest.TestCase):
    def test_the_stream_is_h264_of_the_picture_turned_as_asked(self):
        for rotate, width, height in [("0", "256", "192"), ("90", "192", "256")]:
            with self.subTest(rotate=rotate):
                serve = Serve("--rotate", rotate)
                try:
                    rc, fields, err = probe(serve.urls[0])
                    self.assertEqual(rc, 0, err)
                    self.assertEqual(fields, {"codec_name": "h264", "width": width,
                                              "height": height})
                    self.assertTrue(serve.urls[0].endswith("/sim-0"), serve.urls)
                finally:
                    self.assertEqual(serve.stop(), 0, serve.stderr())

    @at_the_cameras_rate
    def test_two_clients_at_once_each_get_every_frame(self):
        serve = Serve()
        try:
            outs = [os.path.join(serve.dir, "client%d.txt" % i) for i in range(2)]
            clients = [frames_in(serve.urls[0], 5, out) for out in outs]
            for client, out in zip(clients, outs):
                client.wait(timeout=CLIENT_S)
                self.assertEqual(client.returncode, 0, open(out).read()[-2000:])
                # 5 s at the camera's 25 frames a second
                self.assertLessEqual(abs(count_frames(out) - 125), 2, (out, frame_times(out)))
        finally:
            self.assertEqual(serve.stop(), 0, serve.stderr())

    @at_the_cameras_rate
    def test_a_client_that_stops_reading_does_not_slow_the_other(self):
        serve = Serve()
        try:
            stalled = StalledClient(serve.urls[0])
            out = os.path.join(serve.dir, "reader.txt")
            reader = frames_in(serve.urls[0], 5, out)
            reader.wait(timeout=CLIENT_S)
            self.assertEqual(reader.returncode, 0, open(out).read()[-2000:])
            self.assertLessEqual(abs(count_frames(out) - 125), 2, (out, frame_times(out)))
            # the stalled one was really sent to, until its buffer filled
            self.assertGreater(stalled.unread(), 1000)
            stalled.close()
            # and the server goes on serving the next one
            rc, fields, err = probe(serve.urls[0])
            self.assertEqual((rc, fields.get("codec_name")), (0, "h264"), err)
        finally:
            self.assertEqual(serve.stop(), 0, serve.stderr())

    def test_the_viewer_after_a_stalled_ones_teardown_gets_frames(self):
        # the stalled viewer is the only one: its teardown ends the media, and the next viewer
        # has a media of its own, which must send it pictures
        serve = Serve()
        try:
            for n in range(3):
                with self.subTest(round=n):
                    stalled = StalledClient(serve.urls[0])
                    deadline = time.monotonic() + CLIENT_S
                    while stalled.unread() < 4000 and time.monotonic() < deadline:
                        time.sleep(0.05)
                    self.assertGreaterEqual(stalled.unread(), 4000, "the stalled one was sent "
                                            "nothing")
                    stalled.close()
                    got, err = decoded_frames(serve.urls[0], 10)
                    self.assertEqual(got, 10, err)
        finally:
            self.assertEqual(serve.stop(), 0, serve.stderr())

    def test_the_palette_is_the_one_asked_for(self):
        # white-hot and black-hot are greys: red, green and blue alike up to the coding's error;
        # the default palette is not
        for palette, grey in [("white-hot", True), ("black-hot", True), (None, False)]:
            with self.subTest(palette=palette):
                serve = Serve(*(["--rtsp-palette", palette] if palette else []))
                try:
                    rgb, w, h = one_picture(serve.urls[0])
                    spread = max(max(rgb[i:i + 3]) - min(rgb[i:i + 3])
                                 for i in range(0, len(rgb), 3))
                    if grey:
                        self.assertLessEqual(spread, 12)
                    else:
                        self.assertGreater(spread, 60)
                finally:
                    self.assertEqual(serve.stop(), 0, serve.stderr())


def port_of(url):
    return int(re.match(r"rtsp://[^:/]+:(\d+)/", url).group(1))


def closed_by_server(sock, timeout):
    """Reads and drops what comes on sock until the server closes it (True) or timeout passes
    (False)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        sock.settimeout(max(0.01, deadline - time.monotonic()))
        try:
            if not sock.recv(65536):
                return True
        except socket.timeout:
            return False
        except ConnectionResetError:
            return True
    return False


def still_open(sock):
    """True when the server has not closed sock (nothing to read, or data but no end)."""
    sock.setblocking(False)
    try:
        return sock.recv(65536, socket.MSG_PEEK) != b""
    except BlockingIOError:
        return True
    except ConnectionResetError:
        return False
    finally:
        sock.setblocking(True)


class Viewers(unittest.TestCase):
    def test_a_viewer_over_the_cap_is_refused_and_a_freed_slot_lets_the_next_in(self):
        serve = Serve("--rtsp-viewers", "2")
        try:
            url = serve.urls[0]
            holders = [StalledClient(url), StalledClient(url)]
            # the third is refused, by ffprobe's DESCRIBE and by a client's own; refused
            # clients that come and go take no slot
            for attempt in range(3):
                with self.subTest(attempt=attempt):
                    rc, fields, err = probe(url)
                    self.assertNotEqual(rc, 0)
                    self.assertIn("503 Service Unavailable", err)
                    with self.assertRaisesRegex(AssertionError, "DESCRIBE refused.*503"):
                        StalledClient(url)
            # a viewer that goes frees its slot for the next
            holders.pop().close()
            deadline = time.monotonic() + CLIENT_S
            while True:
                rc, fields, err = probe(url)
                if rc == 0 or time.monotonic() > deadline:
                    break
            self.assertEqual((rc, fields.get("codec_name")), (0, "h264"), err)
            for h in holders:
                h.close()
        finally:
            self.assertEqual(serve.stop(), 0, serve.stderr())

    def test_the_cap_is_each_cameras_own(self):
        serve = Serve("--camera", "sim:1", "--rtsp-viewers", "1",
                      env={"QUILLET_SIM_DEVICES": "0bda:3901,0bda:3901"})
        try:
            # one line a camera, the second maybe a moment after the first
            deadline = time.monotonic() + START_S
            while len(serve.urls) < 2 and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertEqual(len(serve.urls), 2, serve.urls)
            first, second = serve.urls
            holder = StalledClient(first)
            rc, fields, err = probe(second)
            self.assertEqual((rc, fields.get("codec_name")), (0, "h264"), err)
            rc, fields, err = probe(first)
            self.assertIn("503 Service Unavailable", err)
            holder.close()
        finally:
            self.assertEqual(serve.stop(), 0, serve.stderr())

    def test_a_connection_that_sends_half_a_request_is_closed(self):
        serve = Serve("--rtsp-viewers", "1")
        try:
            url = serve.urls[0]
            loris = socket.create_connection(("127.0.0.1", port_of(url)))
            loris.sendall(("DESCRIBE %s RTSP/1.0\r\nCSeq: 1\r\n" % url).encode())
            # it takes no viewer's slot meanwhile
            rc, fields, err = probe(url)
            self.assertEqual((rc, fields.get("codec_name")), (0, "h264"), err)
            self.assertTrue(closed_by_server(loris, CLIENT_S),
                            "a half-sent request kept its connection")
            loris.close()
        finally:
            self.assertEqual(serve.stop(), 0, serve.stderr())

    def test_connections_beyond_every_cameras_viewers_and_as_many_again_are_closed(self):
        # one camera, one viewer: two connections at once, and a third is closed as it comes
        # while the two stay
        serve = Serve("--rtsp-viewers", "1")
        try:
            port = port_of(serve.urls[0])
            kept = [socket.create_connection(("127.0.0.1", port)) for _ in range(2)]
            third = socket.create_connection(("127.0.0.1", port))
            self.assertTrue(closed_by_server(third, CLIENT_S))
            self.assertEqual([still_open(k) for k in kept], [True, True])
            for k in kept + [third]:
                k.close()
            # once they are gone, a viewer comes in again
            deadline = time.monotonic() + CLIENT_S
            while True:
                rc, fields, err = probe(serve.urls[0])
                if rc == 0 or time.monotonic() > deadline:
                    break
            self.assertEqual((rc, fields.get("codec_name")), (0, "h264"), err)
        finally:
            self.assertEqual(serve.stop(), 0, serve.stderr())


class Password(unittest.TestCase):
    def test_only_the_pages_password_lets_a_viewer_in(self):
        folder = tempfile.mkdtemp(prefix="quillet-rtsp-")
        password_file = os.path.join(folder, "password")
        with open(password_file, "w") as f:
            f.write("s3cret\n")
        serve = Serve("--http-user", "viewer", "--http-password-file", password_file)
        try:
            url = serve.urls[0]
            for name, given, allowed in [
                ("none", url, False),
                ("wrong password", with_credentials(url, "viewer", "s3cre"), False),
                ("wrong user", with_credentials(url, "quillet", "s3cret"), False),
                ("right", with_credentials(url, "viewer", "s3cret"), True),
            ]:
                with self.subTest(name):
                    rc, fields, err = probe(given)
                    if allowed:
                        self.assertEqual((rc, fields.get("codec_name")), (0, "h264"), err)
                    else:
                        self.assertNotEqual(rc, 0)
                        self.assertIn("401", err)
            # a client that does not stop at the first refusal gets no stream either
            basic = "Basic " + base64.b64encode(b"viewer:nope").decode()
            with self.assertRaisesRegex(AssertionError, "401"):
                StalledClient(url, basic)
        finally:
            self.assertEqual(serve.stop(), 0, serve.stderr())


class Refusals(unittest.TestCase):
    def test_bad_rtsp_options_are_refused_with_the_reason(self):
        for args, reason in [
            (["--rtsp", "0.0.0.0:0"], "not loopback"),
            (["--rtsp", "127.0.0.1"], "--rtsp must be ADDR:PORT"),
            (["--rtsp", "127.0.0.1:70000"], "port must be a whole number"),
            (["--rtsp", "camera.local:8554"], "IPv4 address or localhost"),
            (["--rtsp", "127.0.0.1:0", "--rtsp-palette", "sepia"], "--rtsp-palette must be one of"),
            (["--rtsp-palette", "iron"], "--rtsp-palette needs --rtsp"),
            (["--rtsp", "127.0.0.1:0", "--rtsp-viewers", "0"],
             "--rtsp-viewers must be a whole number from 1 to 256, not '0'"),
            (["--rtsp", "127.0.0.1:0", "--rtsp-viewers", "many"],
             "--rtsp-viewers must be a whole number from 1 to 256, not 'many'"),
            (["--rtsp-viewers", "4"], "--rtsp-viewers needs --rtsp"),
        ]:
            with self.subTest(args=args):
                r = subprocess.run([*EMULATOR, CLI, "serve", "--camera", "sim", "--seconds", "1"]
                                   + args,
                                   capture_output=True, text=True, timeout=START_S)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(reason, r.stderr)

    def test_an_address_in_use_is_refused(self):
        taken = socket.socket()
        taken.bind(("127.0.0.1", 0))
        taken.listen(1)
        port = taken.getsockname()[1]
        try:
            r = subprocess.run([*EMULATOR, CLI, "serve", "--camera", "sim", "--http", "127.0.0.1:0",
                                "--rtsp", "127.0.0.1:%d" % port, "--seconds", "5"],
                               capture_output=True, text=True, timeout=START_S)
            self.assertEqual(r.returncode, 1, r.stderr)
            self.assertIn("RTSP cannot listen on 127.0.0.1:%d" % port, r.stderr)
        finally:
            taken.close()


if __name__ == "__main__":
    unittest.main()
