"""quillet serve against clients no one here wrote: curl, ffprobe, python3-websocket and a real
Mosquitto broker, on the simulated camera and on replays."""
import json
import math
import os
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest
import zlib

import websocket

from serve_support import (Broker, Serve, curl, curl_json, have, mqtt_messages, record,
                           wait_for, WAIT_S)

# A box over the simulated room's kettle (near 60 degrees).
KETTLE = "kettle:box:195,115,215,137:above=50"
FRAME_FLOATS = 256 * 192


def png_chunks(data):
    """The chunks of a PNG: [(type, bytes)]."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n", data[:8]
    out, at = [], 8
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        out.append((kind.decode("ascii"), data[at + 8:at + 8 + length]))
        at += 12 + length
    return out


def jpeg_size(data):
    """(width, height) from a JPEG's start of frame."""
    at = 2
    while at < len(data):
        marker, length = data[at + 1], struct.unpack(">H", data[at + 2:at + 4])[0]
        if marker in (0xC0, 0xC1, 0xC2):
            height, width = struct.unpack(">HH", data[at + 5:at + 9])
            return width, height
        at += 2 + length
    raise AssertionError("no start of frame")


def live_frame(ws):
    """One frame of the live WebSocket: (floats, measurement)."""
    binary = ws.recv()
    text = ws.recv()
    assert isinstance(binary, bytes) and len(binary) == FRAME_FLOATS * 4, len(binary)
    return struct.unpack("<%df" % FRAME_FLOATS, binary), json.loads(text)


class ServeApi(unittest.TestCase):
    """Every endpoint and every refusal, on one simulated camera with a box over the kettle."""

    @classmethod
    def setUpClass(cls):
        cls.serve = Serve(["--camera", "sim=room", "--region", KETTLE]).wait_url()
        cls.base = cls.serve.url + "api/cameras/room/"
        assert wait_for(lambda: curl(cls.base + "measurement")[0] == 200), cls.serve.err()

    @classmethod
    def tearDownClass(cls):
        cls.serve.stop()

    def test_cameras_lists_status_and_settings(self):
        status, body = curl_json(self.serve.url + "api/cameras")
        self.assertEqual(status, 200)
        (camera,) = body["cameras"]
        self.assertEqual((camera["id"], camera["camera"], camera["state"]), ("room", "sim", "online"))
        self.assertEqual(camera["settings"]["emissivity"], 1)
        self.assertEqual(camera["regions"][0]["name"], "kettle")
        self.assertEqual(camera["regions"][0]["above_c"], 50)

    def test_measurement_has_the_kettle_in_alarm(self):
        status, m = curl_json(self.base + "measurement")
        self.assertEqual(status, 200)
        (kettle,) = m["regions"]
        self.assertEqual((kettle["name"], kettle["alarm"]), ("kettle", "above"))
        self.assertGreater(kettle["max_c"], 55)
        self.assertLessEqual(m["min_c"], m["mean_c"])
        self.assertLessEqual(m["mean_c"], m["max_c"])
        self.assertTrue(195 <= kettle["max_x"] <= 215 and 115 <= kettle["max_y"] <= 137, kettle)

    def test_frame_png_is_16_bit_with_its_sequence_and_time(self):
        status, headers, png = curl(self.base + "frame.png")
        self.assertEqual(status, 200)
        self.assertIn("Content-Type: image/png", headers)
        chunks = png_chunks(png)
        width, height, depth, colour = struct.unpack(">IIBB", chunks[0][1][:10])
        self.assertEqual((width, height, depth, colour), (256, 192, 16, 0))
        texts = dict(c[1].split(b"\0", 1) for c in chunks if c[0] == "tEXt")
        self.assertGreater(int(texts[b"sequence"]), 0)
        self.assertRegex(texts[b"time"].decode(), r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
        # the hottest raw value is the kettle's, as the measurement has it
        raw = zlib.decompress(b"".join(c[1] for c in chunks if c[0] == "IDAT"))
        rows = [raw[r * 513 + 1:(r + 1) * 513] for r in range(192)]
        hottest = max(max(struct.unpack(">256H", row)) for row in rows)
        self.assertGreater(hottest / 16 - 273.15, 55)

    def test_picture_follows_palette_and_rotate(self):
        cases = [("", (256, 192)), ("?rotate=90", (192, 256)), ("?palette=iron", (256, 192)),
                 ("?palette=white-hot&rotate=270", (192, 256)), ("?rotate=180", (256, 192))]
        pictures = {}
        for query, size in cases:
            with self.subTest(query=query):
                status, headers, jpeg = curl(self.base + "picture.jpg" + query)
                self.assertEqual(status, 200, jpeg)
                self.assertIn("Content-Type: image/jpeg", headers)
                self.assertEqual(jpeg_size(jpeg), size)
                pictures[query] = jpeg
        self.assertNotEqual(pictures[""], pictures["?palette=iron"])

    def test_celsius_is_the_frame_as_float32(self):
        status, headers, data = curl(self.base + "celsius")
        self.assertEqual(status, 200)
        self.assertIn("Content-Type: application/octet-stream", headers)
        self.assertEqual(len(data), FRAME_FLOATS * 4)
        values = struct.unpack("<%df" % FRAME_FLOATS, data)
        self.assertFalse(any(math.isnan(v) for v in values))
        kettle = max(values[y * 256 + x] for y in range(115, 138) for x in range(195, 216))
        self.assertEqual(kettle, max(values))
        self.assertGreater(kettle, 55)

    def test_history_keeps_trends_and_alarm_changes(self):
        def trend():
            body = curl_json(self.base + "history")[1]
            names = {t["name"]: t["points"] for t in body["trends"]}
            return body if len(names.get("kettle", [])) >= 2 else None
        body = wait_for(trend)
        self.assertTrue(body, "no trend of two points")
        self.assertEqual(body["minutes"], 60)
        self.assertEqual(body["states"], {"kettle": "above"})
        self.assertEqual(body["alarms"][0]["region"], "kettle")
        self.assertEqual(body["alarms"][0]["state"], "above")
        kettle = [t for t in body["trends"] if t["name"] == "kettle"][0]["points"]
        self.assertLess(kettle[0][0], kettle[1][0])
        self.assertGreaterEqual(kettle[0][1], kettle[0][2])  # maximum over mean

    def test_page_and_its_files(self):
        for path, kind in [("", "text/html"), ("index.html", "text/html"),
                           ("app.js", "text/javascript"), ("style.css", "text/css")]:
            with self.subTest(path=path):
                status, headers, body = curl(self.serve.url + path)
                self.assertEqual(status, 200)
                self.assertIn("Content-Type: " + kind, headers)
                self.assertNotIn("Access-Control-Allow-Origin", headers)
                self.assertGreater(len(body), 0)
        status, palettes = curl_json(self.serve.url + "api/palettes")
        self.assertEqual(status, 200)
        self.assertTrue(all(len(p["rgb"]) == 256 * 3 for p in palettes["palettes"]))

    def test_refusals(self):
        big = os.path.join(tempfile.mkdtemp(), "big.json")
        with open(big, "w", encoding="utf-8") as f:
            f.write('{"emissivity":0.9,"pad":"' + "x" * 70 * 1024 + '"}')
        settings = self.base + "settings"
        json_type = ["-H", "Content-Type: application/json"]
        own = "http://127.0.0.1:%d" % self.serve.port
        cases = [
            ("bad JSON", settings, json_type + ["-d", '{"emissivity":'], 400),
            ("a value out of range", settings, json_type + ["-d", '{"emissivity":2}'], 400),
            ("a 70 KB body", settings, json_type + ["--data-binary", "@" + big], 413),
            ("a 70 KB body without its length", settings,
             json_type + ["-H", "Transfer-Encoding: chunked", "--data-binary", "@" + big], 413),
            ("not JSON's type", settings, ["-H", "Content-Type: text/plain", "-d", "{}"], 415),
            ("a form", settings, ["-d", "emissivity=0.5"], 415),
            ("an unknown camera", self.serve.url + "api/cameras/nope/measurement", [], 404),
            ("an unknown camera's settings", self.serve.url + "api/cameras/nope/settings",
             json_type + ["-d", "{}"], 404),
            ("an unknown path", self.serve.url + "api/cameras/room/secret", [], 404),
            ("an unknown file", self.serve.url + "passwd", [], 404),
            ("../ out of the page", self.serve.url + "../../etc/passwd", ["--path-as-is"], 404),
            ("../ coded", self.serve.url + "%2e%2e/%2e%2e/etc/passwd", ["--path-as-is"], 404),
            ("../ inside the API", self.base + "../../../etc/passwd", ["--path-as-is"], 404),
            ("GET of settings", settings, [], 405),
            ("DELETE of the cameras", self.serve.url + "api/cameras", ["-X", "DELETE"], 405),
            ("POST of a picture", self.base + "picture.jpg", json_type + ["-d", "{}"], 405),
            ("PUT of the page", self.serve.url + "index.html", ["-X", "PUT", "-d", "x"], 405),
            ("a cross-origin POST", settings,
             json_type + ["-H", "Origin: http://evil.example", "-d", '{"emissivity":0.5}'], 403),
            ("a cross-origin GET", self.base + "measurement",
             ["-H", "Origin: http://evil.example"], 403),
            ("another scheme's origin", settings,
             json_type + ["-H", "Origin: https://127.0.0.1:%d" % self.serve.port, "-d", "{}"],
             403),
            ("a 9 KB header", self.serve.url + "api/cameras", ["-H", "X-Pad: " + "a" * 9 * 1024],
             431),
            ("an unknown palette", self.base + "picture.jpg?palette=mauve", [], 400),
            ("a wrong turn", self.base + "picture.jpg?rotate=45", [], 400),
            ("live without the upgrade", self.base + "live", [], 400),
        ]
        for name, url, args, code in cases:
            with self.subTest(name):
                status, _, body = curl(url, *args)
                self.assertEqual(status, code, body[:200])
                if code != 400 or "settings" not in url:
                    self.assertIn(b'"error"', body)
        # nothing refused changed anything
        self.assertEqual(curl_json(self.serve.url + "api/cameras")[1]["cameras"][0]["settings"]
                         ["emissivity"], 1)
        # the page's own origin may
        status, answer = curl_json(settings, *json_type, "-H", "Origin: " + own, "-d",
                                   '{"id":"o","reflected_c":20}')
        self.assertEqual((status, answer), (200, {"id": "o", "accepted": True}))

    def test_settings_are_applied_whole_and_answered_as_mqtt_set(self):
        settings = self.base + "settings"
        json_type = ["-H", "Content-Type: application/json"]
        bad = '{"id":7,"emissivity":0.5,"regions":[{"name":"a","kind":"box","x0":9,"y0":0,' \
              '"x1":0,"y1":0}]}'
        status, answer = curl_json(settings, *json_type, "-d", bad)
        self.assertEqual(status, 400)
        self.assertEqual((answer["id"], answer["accepted"]), (7, False))
        self.assertTrue(answer["reason"])
        camera = curl_json(self.serve.url + "api/cameras")[1]["cameras"][0]
        self.assertEqual(camera["settings"]["emissivity"], 1)
        self.assertEqual([r["name"] for r in camera["regions"]], ["kettle"])

    def test_head_of_the_stream_answers_and_ends(self):
        status, headers, body = curl(self.base + "stream.mjpg", "-I")
        self.assertEqual(status, 200)
        self.assertIn("multipart/x-mixed-replace", headers)
        self.assertNotIn(b"--quilletframe", body)

    def test_stream_is_mjpeg_that_ffprobe_decodes(self):
        if not have("ffprobe"):
            self.skipTest("no ffprobe")
        run = subprocess.run(["ffprobe", "-v", "error", "-f", "mpjpeg", "-count_frames",
                              "-read_intervals", "%+#30", "-show_entries",
                              "stream=codec_name,width,height,nb_read_frames", "-of", "json",
                              self.base + "stream.mjpg"],
                             capture_output=True, text=True, timeout=60, check=False)
        self.assertEqual(run.returncode, 0, run.stderr)
        (stream,) = json.loads(run.stdout)["streams"]
        self.assertEqual((stream["codec_name"], stream["width"], stream["height"]),
                         ("mjpeg", 256, 192))
        self.assertGreaterEqual(int(stream["nb_read_frames"]), 25)

    def test_live_sends_each_frame_as_floats_and_its_measurement(self):
        ws = websocket.create_connection(self.serve.ws_url("api/cameras/room/live"), timeout=WAIT_S)
        try:
            sequences = []
            for _ in range(5):
                values, m = live_frame(ws)
                sequences.append(m["sequence"])
                # the floats and the measurement are of the same frame
                self.assertAlmostEqual(values[m["max_y"] * 256 + m["max_x"]], m["max_c"], delta=0.006)
                self.assertAlmostEqual(max(values), m["max_c"], delta=0.006)
            self.assertEqual(sequences, sorted(set(sequences)))
        finally:
            ws.close()

    def test_live_refusals(self):
        cases = [("an unknown camera", "api/cameras/nope/live", {}, 404),
                 ("another site's page", "api/cameras/room/live",
                  {"origin": "http://evil.example"}, 403)]
        for name, path, extra, code in cases:
            with self.subTest(name):
                with self.assertRaises(websocket.WebSocketBadStatusException) as caught:
                    websocket.create_connection(self.serve.ws_url(path), timeout=WAIT_S, **extra)
                self.assertEqual(caught.exception.status_code, code)


class ServeLoad(unittest.TestCase):
    """Viewers that nobody can stall: sixteen at once, then 503; one that never reads."""

    def setUp(self):
        self.serve = Serve(["--camera", "sim=room"]).wait_url()
        self.live = self.serve.ws_url("api/cameras/room/live")

    def tearDown(self):
        self.serve.stop()

    def test_sixteen_viewers_then_503(self):
        viewers = [websocket.create_connection(self.live, timeout=WAIT_S) for _ in range(12)]
        streams = []
        try:
            for _ in range(4):
                s = socket.create_connection(("127.0.0.1", self.serve.port), timeout=WAIT_S)
                s.sendall(b"GET /api/cameras/room/stream.mjpg HTTP/1.1\r\nHost: x\r\n\r\n")
                self.assertIn(b"200 OK", s.recv(200))
                streams.append(s)
            for ws in viewers:
                for _ in range(3):
                    live_frame(ws)
            self.assertEqual(curl_json(self.serve.url + "api/cameras")[1]["cameras"][0]["viewers"],
                             16)
            with self.assertRaises(websocket.WebSocketBadStatusException) as caught:
                websocket.create_connection(self.live, timeout=WAIT_S)
            self.assertEqual(caught.exception.status_code, 503)
            self.assertEqual(curl(self.serve.url + "api/cameras/room/stream.mjpg")[0], 503)
            # the API is still answered with every viewer's place taken
            self.assertEqual(curl(self.serve.url + "api/cameras/room/measurement")[0], 200)
            # a place given back is a place taken again
            viewers.pop().close()
            ws = wait_for(lambda: self._try_live())
            self.assertTrue(ws)
            viewers.append(ws)
        finally:
            for ws in viewers:
                ws.close()
            for s in streams:
                s.close()

    def _try_live(self):
        try:
            return websocket.create_connection(self.live, timeout=WAIT_S)
        except websocket.WebSocketBadStatusException:
            return None

    def test_a_socket_that_never_reads_holds_back_nobody(self):
        silent = []
        for path in ("live", "stream.mjpg"):
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.settimeout(WAIT_S)
            s.connect(("127.0.0.1", self.serve.port))
            upgrade = (b"Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                       b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n") if path == "live" else b""
            s.sendall(b"GET /api/cameras/room/" + path.encode() + b" HTTP/1.1\r\nHost: x\r\n" +
                      upgrade + b"\r\n")
            silent.append(s)
        ws = websocket.create_connection(self.live, timeout=WAIT_S)
        slow = websocket.create_connection(self.live, timeout=WAIT_S, sockopt=(
            (socket.SOL_SOCKET, socket.SO_RCVBUF, 65536),))
        try:
            first = live_frame(ws)[1]["sequence"]
            got = 1
            last = first
            slow_sequences = [live_frame(slow)[1]["sequence"]]
            # 30 s of the camera's frames, counted by their numbers, not by the clock; the slow
            # viewer takes one frame for every 5 the other takes
            while last - first < 25 * 30:
                last = live_frame(ws)[1]["sequence"]
                got += 1
                if got % 5 == 0:
                    slow_sequences.append(live_frame(slow)[1]["sequence"])
            cut = last - first + 1
            # the viewer that reads got all but a few of the frames cut meanwhile
            self.assertGreaterEqual(got, cut - 10, "got %d of %d" % (got, cut))
            # the slow one got the newest frame whenever it could take one: once what the sockets
            # hold is read, it skips what it had no time for instead of falling further behind
            steps = [b - a for a, b in zip(slow_sequences, slow_sequences[1:])]
            self.assertGreater(sum(steps[-20:]), 2 * 20, steps)
            camera = curl_json(self.serve.url + "api/cameras")[1]["cameras"][0]
            self.assertGreater(camera["missed"], 0)
        finally:
            ws.close()
            slow.close()
            for s in silent:
                s.close()


class ServeCameras(unittest.TestCase):
    """Several cameras in one process: a replay that ends shows offline, the other goes on."""

    def test_a_replay_that_ends_is_offline_while_the_other_goes_on(self):
        work = tempfile.mkdtemp(prefix="serve-two-")
        short = record(os.path.join(work, "short.mkv"), 2)
        serve = Serve(["--camera", "sim=room", "--camera", "replay:" + short], work=work).wait_url()
        try:
            def states():
                cameras = curl_json(serve.url + "api/cameras")[1]["cameras"]
                return {c["id"]: c["state"] for c in cameras}
            self.assertEqual(set(states()), {"room", "short"})
            ws = websocket.create_connection(serve.ws_url("api/cameras/short/live"),
                                             timeout=WAIT_S)
            # the replay's viewer is told it has gone, and its connection ends
            told = None
            while told is None:
                message = ws.recv()
                if isinstance(message, str) and '"state"' in message:
                    told = json.loads(message)
            self.assertEqual(told, {"state": "offline"})
            self.assertEqual(wait_for(lambda: states() == {"room": "online", "short": "offline"}),
                             True, states())
            room = websocket.create_connection(serve.ws_url("api/cameras/room/live"),
                                               timeout=WAIT_S)
            a = live_frame(room)[1]["sequence"]
            b = live_frame(room)[1]["sequence"]
            self.assertGreater(b, a)
            room.close()
            ws.close()
            self.assertEqual(curl(serve.url + "api/cameras/short/measurement")[0], 200)
            self.assertIn("the camera short is offline", serve.err())
        finally:
            self.assertEqual(serve.stop(), 0, serve.err())


class ServeSecurity(unittest.TestCase):
    """Loopback unless told; a password; HTTPS and WSS."""

    def test_another_address_needs_a_password_or_no_password(self):
        work = tempfile.mkdtemp(prefix="serve-addr-")
        cases = [(["--http", "0.0.0.0:0"], 2, "not loopback"),
                 (["--http", "10.1.2.3:80"], 2, "--http-password-file"),
                 (["--http", "localhost:0"], None, "")]
        for args, code, text in cases:
            with self.subTest(args=args):
                serve = Serve(["--camera", "sim"] + args, work=tempfile.mkdtemp(dir=work))
                if code is None:
                    serve.wait_url()
                    self.assertEqual(curl(serve.url + "api/cameras")[0], 200)
                    self.assertEqual(serve.stop(), 0, serve.err())
                else:
                    self.assertEqual(serve.process.wait(WAIT_S), code)
                    self.assertIn(text, serve.err())

    def test_password(self):
        work = tempfile.mkdtemp(prefix="serve-pw-")
        secret = os.path.join(work, "password")
        with open(secret, "w", encoding="utf-8") as f:
            f.write("kettle-on\n")
        serve = Serve(["--camera", "sim=room", "--http-password-file", secret], work=work).wait_url()
        try:
            url = serve.url + "api/cameras"
            cases = [("none", [], 401), ("a wrong password", ["-u", "quillet:kettle-off"], 401),
                     ("a wrong user", ["-u", "admin:kettle-on"], 401),
                     ("the password as its prefix", ["-u", "quillet:kettle"], 401),
                     ("not Basic", ["-H", "Authorization: Bearer kettle-on"], 401),
                     ("not base64", ["-H", "Authorization: Basic %%%%"], 401),
                     ("the right one", ["-u", "quillet:kettle-on"], 200)]
            for name, args, code in cases:
                with self.subTest(name):
                    status, headers, _ = curl(url, *args)
                    self.assertEqual(status, code)
                    if code == 401:
                        self.assertIn('WWW-Authenticate: Basic realm="quillet"', headers)
            self.assertEqual(curl(serve.url, "-u", "quillet:kettle-on")[0], 200)
            self.assertEqual(curl(serve.url)[0], 401)
            with self.assertRaises(websocket.WebSocketBadStatusException) as caught:
                websocket.create_connection(serve.ws_url("api/cameras/room/live"), timeout=WAIT_S)
            self.assertEqual(caught.exception.status_code, 401)
            ws = websocket.create_connection(serve.ws_url("api/cameras/room/live"), timeout=WAIT_S,
                                             header=["Authorization: Basic cXVpbGxldDprZXR0bGUtb24="])
            live_frame(ws)
            ws.close()
        finally:
            serve.stop()

    def test_password_on_the_command_line_is_refused(self):
        serve = Serve(["--camera", "sim", "--http-password", "x"])
        self.assertEqual(serve.process.wait(WAIT_S), 2)
        self.assertIn("--http-password-file", serve.err())

    def test_https_and_wss(self):
        if not have("openssl"):
            self.skipTest("no openssl")
        work = tempfile.mkdtemp(prefix="serve-tls-")
        cert, key = os.path.join(work, "cert.pem"), os.path.join(work, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                        "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                        "-keyout", key, "-out", cert],
                       check=True, capture_output=True)
        serve = Serve(["--camera", "sim=room", "--tls-cert", cert, "--tls-key", key],
                      work=work).wait_url()
        try:
            self.assertTrue(serve.url.startswith("https://"))
            status, _ = curl_json(serve.url + "api/cameras", "--cacert", cert)
            self.assertEqual(status, 200)
            self.assertEqual(curl(serve.url.replace("https", "http") + "api/cameras")[0], 0)
            # as a browser sends it (this client would say http:// even over TLS)
            origin = "https://127.0.0.1:%d" % serve.port
            ws = websocket.create_connection(serve.ws_url("api/cameras/room/live"),
                                             timeout=WAIT_S, sslopt={"ca_certs": cert},
                                             origin=origin)
            live_frame(ws)
            ws.close()
        finally:
            serve.stop()

    def test_a_key_that_is_not_the_certificates_is_refused(self):
        work = tempfile.mkdtemp(prefix="serve-tls-bad-")
        files = {}
        for name in ("a", "b"):
            files[name] = (os.path.join(work, name + ".crt"), os.path.join(work, name + ".key"))
            subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days",
                            "2", "-subj", "/CN=x", "-keyout", files[name][1], "-out",
                            files[name][0]], check=True, capture_output=True)
        serve = Serve(["--camera", "sim", "--tls-cert", files["a"][0], "--tls-key",
                       files["b"][1]], work=work)
        self.assertEqual(serve.process.wait(WAIT_S), 1)
        self.assertIn("not the certificate's private key", serve.err())


class ServeOptions(unittest.TestCase):
    """Bad options are refused before anything runs, with what was wrong."""

    def test_refused_options(self):
        work = tempfile.mkdtemp(prefix="serve-opt-")
        config = os.path.join(work, "bad.conf")
        with open(config, "w", encoding="utf-8") as f:
            f.write("camera = sim\nviewers = many\n")
        cases = [([], "at least one --camera"),
                 (["--camera", "sim", "--http", "8080"], "ADDR:PORT"),
                 (["--camera", "sim", "--http", "127.0.0.1:70000"], "port"),
                 (["--camera", "sim", "--http", "example.com:80"], "IPv4"),
                 (["--camera", "sim", "--viewers", "0"], "--viewers"),
                 (["--camera", "sim", "--history", "-1"], "--history"),
                 (["--camera", "sim", "--tls-cert", "/nonexistent.pem", "--tls-key", "x"],
                  "cannot read"),
                 (["--camera", "sim", "--tls-cert", config], "go together"),
                 (["--camera", "sim", "--camera", "sim"], "given twice"),
                 (["--camera", "nothing"], "--camera must be"),
                 (["--camera", "sim", "--config", config], "not 'many'"),
                 (["--camera", "sim", "--broker", "http://x"], "--broker"),
                 (["--camera", "sim", "--emissivity", "3"], "--emissivity")]
        for args, text in cases:
            with self.subTest(args=args):
                serve = Serve(args, work=tempfile.mkdtemp(dir=work))
                self.assertEqual(serve.process.wait(WAIT_S), 2)
                self.assertIn(text, serve.err())

    def test_config_file_gives_cameras_and_regions(self):
        work = tempfile.mkdtemp(prefix="serve-conf-")
        config = os.path.join(work, "serve.conf")
        with open(config, "w", encoding="utf-8") as f:
            f.write("# the kitchen\ncamera = sim=kitchen\nregion = %s\nemissivity = 0.95\n"
                    "history = 5\n" % KETTLE)
        serve = Serve(["--config", config], work=work).wait_url()
        try:
            camera = curl_json(serve.url + "api/cameras")[1]["cameras"][0]
            self.assertEqual(camera["id"], "kitchen")
            self.assertEqual(camera["settings"]["emissivity"], 0.95)
            self.assertEqual(camera["regions"][0]["name"], "kettle")
            self.assertEqual(curl_json(serve.url + "api/cameras/kitchen/history")[1]["minutes"], 5)
        finally:
            serve.stop()


@unittest.skipUnless(have("mosquitto", "mosquitto_sub", "mosquitto_pub"), "no mosquitto")
class ServeMqtt(unittest.TestCase):
    """The page's settings and MQTT's are the camera's one set; viewers go on through a broker
    restart."""

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="serve-mqtt-")
        self.broker = Broker(self.work)
        self.serve = Serve(["--camera", "sim=room", "--broker", "mqtt://127.0.0.1:%d" %
                            self.broker.port, "--topic", "t", "--rate", "5"],
                           work=self.work).wait_url()

    def tearDown(self):
        self.serve.stop()
        self.broker.kill()

    def test_a_box_from_the_api_is_in_mqtts_measurement_and_mqtts_set_in_the_api(self):
        box = '{"regions":[{"name":"pot","kind":"box","x0":195,"y0":115,"x1":215,"y1":137,' \
              '"above_c":50}]}'
        status, answer = curl_json(self.serve.url + "api/cameras/room/settings", "-H",
                                   "Content-Type: application/json", "-d", box)
        self.assertEqual((status, answer), (200, {"accepted": True}))

        def has_pot():
            for _, payload in mqtt_messages(self.broker.port, "t/room/measurement", 1):
                regions = json.loads(payload)["regions"]
                if regions and regions[0]["name"] == "pot":
                    return regions[0]
            return None
        pot = wait_for(has_pot)
        self.assertTrue(pot)
        self.assertEqual(pot["alarm"], "above")
        status_message = mqtt_messages(self.broker.port, "t/room/status", 1)
        self.assertEqual(json.loads(status_message[0][1])["regions"][0]["name"], "pot")
        subprocess.run(["mosquitto_pub", "-p", str(self.broker.port), "-t", "t/room/set", "-m",
                        '{"id":3,"emissivity":0.6}'], check=True)

        def emissivity():
            return curl_json(self.serve.url + "api/cameras")[1]["cameras"][0]["settings"][
                "emissivity"] == 0.6
        self.assertTrue(wait_for(emissivity))
        # the regions set by the page stay: a set command changes only what it names
        camera = curl_json(self.serve.url + "api/cameras")[1]["cameras"][0]
        self.assertEqual([r["name"] for r in camera["regions"]], ["pot"])

    def test_viewers_go_on_while_the_broker_restarts(self):
        self.assertTrue(mqtt_messages(self.broker.port, "t/room/measurement", 1))
        ws = websocket.create_connection(self.serve.ws_url("api/cameras/room/live"),
                                         timeout=WAIT_S)
        try:
            self.broker.kill()
            before = live_frame(ws)[1]["sequence"]
            for _ in range(30):
                after = live_frame(ws)[1]["sequence"]
            self.assertGreaterEqual(after - before, 30)
            self.broker.start()
            self.assertTrue(mqtt_messages(self.broker.port, "t/room/measurement", 1))
            live_frame(ws)
        finally:
            ws.close()


class ServeOffLoopback(unittest.TestCase):
    """serve listening beyond loopback, which a test does only in a network of its own."""

    def setUp(self):
        self.address = os.environ.get("QUILLET_TEST_PRIVATE_NETWORK")
        if not self.address:
            self.skipTest("listens beyond loopback: runs in a network of its own, "
                          "as serve_off_loopback")

    def test_another_address_with_no_password_or_with_one(self):
        work = tempfile.mkdtemp(prefix="serve-off-")
        secret = os.path.join(work, "password")
        with open(secret, "w", encoding="utf-8") as f:
            f.write("kettle-on\n")
        # the network's own address, not every address: 0.0.0.0 reads as not loopback the same
        # way (serve_unit_test's address table)
        cases = [(["--no-password"], [], 200),
                 (["--http-password-file", secret], [], 401),
                 (["--http-password-file", secret], ["-u", "quillet:kettle-on"], 200)]
        for args, auth, code in cases:
            with self.subTest(args=args, auth=auth):
                serve = Serve(["--camera", "sim", "--http", self.address + ":0"] + args,
                              work=tempfile.mkdtemp(dir=work))
                serve.wait_url()
                try:
                    url = "http://%s:%d/api/cameras" % (self.address, serve.port)
                    self.assertEqual(curl(url, *auth)[0], code)
                finally:
                    self.assertEqual(serve.stop(), 0, serve.err())


if __name__ == "__main__":
    unittest.main()
