"""quilletsrc from outside: gst-inspect-1.0 and gst-launch-1.0 against the built plugin, with
recordings made by the built quillet command and pictures written by its capture command.

The environment (set by the CMake test) names the plugin's folder in GST_PLUGIN_PATH, a registry
of the test's own in GST_REGISTRY, and the quillet command in QUILLET_COMMAND.
"""

import os
import shutil
import subprocess
import tempfile
import unittest
import zlib

import numpy as np

QUILLET = os.environ["QUILLET_COMMAND"]
GST_LAUNCH = os.environ.get("QUILLET_GST_LAUNCH") or shutil.which("gst-launch-1.0")
GST_INSPECT = os.environ.get("QUILLET_GST_INSPECT") or shutil.which("gst-inspect-1.0")
# a cross build's programs, and its root's GStreamer programs, run through the emulator
# (qemu-aarch64 and its root); FFmpeg is this machine's own
EMULATOR = os.environ.get("QUILLET_TEST_EMULATOR", "").split()
# What a child may take before the test calls it hung; no case asserts a time.
HANG_S = 120
TEMPERATURE_BYTES = 256 * 192 * 2


def child_env(extra=None, foreign=False):
    """The environment of a child; foreign: a program of no one here (FFmpeg), which gets no
    sanitizer runtime."""
    env = dict(os.environ)
    if foreign:
        env.pop("LD_PRELOAD", None)
    for name in ("QUILLET_CAMERA", "QUILLET_SIM_SCENE", "QUILLET_SIM_FAULTS", "QUILLET_SIM_DEVICES"):
        env.pop(name, None)
    env.update(extra or {})
    return env


def run(args, env=None, timeout=HANG_S, cwd=None):
    """(exit status, stdout, stderr) of a child; a child still running after timeout fails the
    test as hung."""
    if EMULATOR and args[0] != "ffmpeg":
        args = EMULATOR + list(args)
    try:
        done = subprocess.run(args, env=child_env(env, foreign=args[0] == "ffmpeg"),
                              capture_output=True, text=True, timeout=timeout, cwd=cwd)
    except subprocess.TimeoutExpired as e:
        raise AssertionError("%s still ran after %s s: %s" % (args, timeout, e.stderr)) from None
    return done.returncode, done.stdout, done.stderr


def launch(*elements, env=None, timeout=HANG_S):
    """gst-launch-1.0 with the pipeline's words as they would be typed after it."""
    return run([GST_LAUNCH, "-q"] + list(elements), env=env, timeout=timeout)


def assert_same_frames(test, got, want):
    """got holds exactly the frames of want, in order; otherwise says which of want's frames
    (numbered from 1) are missing or which differ."""
    if got.shape != want.shape:
        seen = [next((k for k in range(len(want)) if (want[k] == frame).all()), -1) for frame in got]
        missing = [k + 1 for k in range(len(want)) if k not in seen]
        test.fail("%d frames pushed, %d recorded; missing %s, pushed as %s"
                  % (len(got), len(want), missing, [k + 1 for k in seen]))
    for n in range(len(want)):
        test.assertTrue((got[n] == want[n]).all(), "frame %d differs" % (n + 1))


def read_png_rgb8(path):
    """(rows, columns, 3) uint8 of an 8-bit RGB PNG without filters, as capture writes it."""
    data = open(path, "rb").read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", path
    at, idat, size = 8, b"", None
    while at < len(data):
        length = int.from_bytes(data[at:at + 4], "big")
        kind, body = data[at + 4:at + 8], data[at + 8:at + 8 + length]
        if kind == b"IHDR":
            size = (int.from_bytes(body[4:8], "big"), int.from_bytes(body[0:4], "big"))
            assert body[8:10] == bytes([8, 2]), body
        elif kind == b"IDAT":
            idat += body
        at += 12 + length
    rows, columns = size
    raw = np.frombuffer(zlib.decompress(idat), dtype=np.uint8).reshape(rows, 1 + columns * 3)
    assert (raw[:, 0] == 0).all(), "a filtered PNG row"
    return raw[:, 1:].reshape(rows, columns, 3)


class Recordings:
    """A recording of the simulated camera made once by quillet record, the same cut to its first
    frame, and their frames as FFmpeg decodes them. The camera is paced at 5 frames a second, and
    so is its replay: the element takes each frame in its 200 ms even in a sanitizer build on a
    loaded machine (the library hands out the newest frame, so a taker that falls behind the
    recording's pace misses frames; the unpaced camera's recording replays at the recorder's own
    pace, which a slower build does not keep)."""

    folder = None

    @classmethod
    def make(cls):
        if cls.folder is not None:
            return
        cls.folder = tempfile.mkdtemp(prefix="quillet-gst-")
        cls.many = os.path.join(cls.folder, "room.mkv")
        status, _, err = run([QUILLET, "record", "--camera", "sim", "--seconds", "3",
                              "--quiet", "--out", cls.many],
                             env={"QUILLET_SIM_MODES": "256x192@5,256x192@50,256x384@5,256x384@50"})
        assert status == 0, err
        cls.one = os.path.join(cls.folder, "one.mkv")
        status, _, err = run(["ffmpeg", "-v", "error", "-i", cls.many, "-frames:v", "1", "-c", "copy",
                              cls.one])
        assert status == 0, err
        cls.frames = cls.decode(cls.many)
        assert len(cls.frames) >= 2, "the recording has %d frames" % len(cls.frames)

    @staticmethod
    def decode(path):
        """(frames, 384, 256) uint16: every frame of a recording, both halves."""
        out = subprocess.run(["ffmpeg", "-v", "fatal", "-i", path, "-fps_mode", "passthrough",
                              "-f", "rawvideo", "-pix_fmt", "gray16le", "-"],
                             capture_output=True, check=True, timeout=HANG_S,
                             env=child_env(foreign=True)).stdout
        return np.frombuffer(out, dtype="<u2").reshape(-1, 384, 256)

    @classmethod
    def remove(cls):
        if cls.folder is not None:
            shutil.rmtree(cls.folder, ignore_errors=True)
            cls.folder = None


def tearDownModule():
    Recordings.remove()


class Inspect(unittest.TestCase):
    def test_finds_the_element_with_every_property_and_its_documentation(self):
        status, out, err = run([GST_INSPECT, "quilletsrc"])
        self.assertEqual(status, 0, err)
        for prop in ("camera", "format", "palette", "rotate", "mirror", "flip", "reconnect",
                     "settings", "is-live", "num-buffers"):
            with self.subTest(prop=prop):
                self.assertRegex(out, r"\n  %s +: \S" % prop)
        for text in ("quillet thermal camera source", "Source/Video", "GstQuilletMeta",
                     "(0): temperatures", "(1): picture", "(2): raw", "GRAY16_LE", "BGRx",
                     "libgstquillet.so"):
            with self.subTest(text=text):
                self.assertIn(text, out)


class Frames(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        Recordings.make()

    def pushed(self, *properties, sink_env=None):
        """The bytes quilletsrc pushed with these properties, through filesink."""
        with tempfile.TemporaryDirectory() as folder:
            out = os.path.join(folder, "out.raw")
            status, _, err = launch("quilletsrc", *properties, "!", "filesink",
                                    "location=" + out, env=sink_env)
            self.assertEqual(status, 0, err)
            with open(out, "rb") as f:
                return f.read()

    def test_temperatures_are_the_recordings_temperature_halves_frame_by_frame(self):
        for live in ("true", "false"):
            with self.subTest(live=live):
                data = self.pushed("camera=replay:" + Recordings.many, "format=temperatures",
                                   "is-live=" + live)
                got = np.frombuffer(data, dtype="<u2").reshape(-1, 192, 256)
                assert_same_frames(self, got, Recordings.frames[:, 192:, :])

    def test_raw_is_the_recordings_whole_frames(self):
        data = self.pushed("camera=replay:" + Recordings.many, "format=raw")
        got = np.frombuffer(data, dtype="<u2").reshape(-1, 384, 256)
        assert_same_frames(self, got, Recordings.frames)

    def test_temperatures_recorded_to_ffv1_read_back_the_same(self):
        # the pipeline the documentation gives for recording the temperatures
        with tempfile.TemporaryDirectory() as folder:
            out = os.path.join(folder, "temperatures.mkv")
            status, _, err = launch("quilletsrc", "camera=replay:" + Recordings.many,
                                    "format=temperatures", "!", "avenc_ffv1", "!", "matroskamux",
                                    "!", "filesink", "location=" + out)
            self.assertEqual(status, 0, err)
            got = subprocess.run(["ffmpeg", "-v", "fatal", "-i", out, "-fps_mode", "passthrough",
                                  "-f", "rawvideo", "-pix_fmt", "gray16le", "-"],
                                 capture_output=True, check=True, timeout=HANG_S,
                             env=child_env(foreign=True)).stdout
            got = np.frombuffer(got, dtype="<u2").reshape(-1, 192, 256)
            assert_same_frames(self, got, Recordings.frames[:, 192:, :])

    def test_the_picture_converts_for_a_screen_or_a_webcam(self):
        # the watching and virtual webcam pipelines, with fakesink for the window and the device
        for caps in ("video/x-raw,format=I420", "video/x-raw,format=YUY2"):
            with self.subTest(caps=caps):
                status, _, err = launch("quilletsrc", "camera=sim-fast", "num-buffers=3", "!",
                                        "videoconvert", "!", caps, "!", "fakesink")
                self.assertEqual(status, 0, err)

    def test_num_buffers_ends_the_stream_after_that_many(self):
        for n in (1, 7):
            with self.subTest(n=n):
                data = self.pushed("camera=sim-fast", "format=temperatures", "num-buffers=%d" % n)
                self.assertEqual(len(data), n * TEMPERATURE_BYTES)

    def test_picture_is_the_capture_commands_picture(self):
        # rotate, mirror, flip: the picture capture writes with the same options for the frame
        cases = [(0, False, False), (90, False, False), (180, False, True), (270, True, False)]
        for rotate, mirror, flip in cases:
            with self.subTest(rotate=rotate, mirror=mirror, flip=flip), \
                    tempfile.TemporaryDirectory() as folder:
                args = [QUILLET, "capture", "--camera", "replay:" + Recordings.one, "--seconds",
                        "0", "--quiet", "--out", folder, "--rotate", str(rotate)]
                args += ["--mirror"] if mirror else []
                args += ["--flip"] if flip else []
                status, _, err = run(args)
                self.assertEqual(status, 0, err)
                want = read_png_rgb8(os.path.join(folder, "frame-0001.png"))
                data = self.pushed("camera=replay:" + Recordings.one, "format=picture",
                                   "rotate=%d" % rotate, "mirror=%s" % str(mirror).lower(),
                                   "flip=%s" % str(flip).lower())
                rows, columns = want.shape[:2]
                self.assertEqual(len(data), rows * columns * 4, "one picture of the PNG's size")
                bgrx = np.frombuffer(data, dtype=np.uint8).reshape(rows, columns, 4)
                got_rgb = bgrx[:, :, 2::-1]
                differ = np.argwhere((got_rgb != want).any(axis=2))
                self.assertEqual(len(differ), 0, "pixels (row, column) differ, the first %s"
                                 % differ[:5].tolist())


class Palettes(unittest.TestCase):
    """The view's palettes colour the object temperatures over the frame's own range; with the
    default measurement they are the recorded values / 16 - 273.15."""

    @classmethod
    def setUpClass(cls):
        Recordings.make()
        status, out, err = run([os.environ["QUILLET_PALETTE_TABLES"]])
        assert status == 0, err
        cls.tables = {}
        for line in out.splitlines():
            name, colours = line.split()
            cls.tables[name] = np.frombuffer(bytes.fromhex(colours), dtype=np.uint8).reshape(256, 3)
        assert len(cls.tables) == 6, cls.tables.keys()

    def reference(self, table):
        """(192, 256, 3) BGR of the first frame, and where the entry lies within a thousandth of
        a rounding boundary (where the library's float temperatures may round either way)."""
        values = Recordings.frames[0, 192:, :]
        celsius = (values / 16.0 - 273.15).astype(np.float32).astype(np.float64)
        low, high = celsius.min(), celsius.max()
        if high - low < 0.1:
            low, high = (low + high) / 2 - 0.5, (low + high) / 2 + 0.5
        at = (celsius - low) * (255.0 / (high - low))
        entry = np.clip(np.round(at), 0, 255).astype(int)
        return table[entry], np.abs(at - np.floor(at) - 0.5) < 1e-3

    def pushed(self, *properties):
        with tempfile.TemporaryDirectory() as folder:
            out = os.path.join(folder, "out.raw")
            status, _, err = launch("quilletsrc", "camera=replay:" + Recordings.one,
                                    "format=picture", *properties, "!", "filesink",
                                    "location=" + out)
            self.assertEqual(status, 0, err)
            return np.fromfile(out, dtype=np.uint8)

    def test_each_palette_colours_as_the_views_table(self):
        for name, table in sorted(self.tables.items()):
            with self.subTest(palette=name):
                want, boundary = self.reference(table)
                got = self.pushed("palette=" + name).reshape(192, 256, 4)[:, :, :3]
                differ = (got != want).any(axis=2) & ~boundary
                self.assertFalse(differ.any(), "pixels (row, column) differ, the first %s"
                                 % np.argwhere(differ)[:5].tolist())
                # the palette's extremes are where the frame's are
                self.assertTrue((got == table[255]).all(axis=2).any())
                self.assertTrue((got == table[0]).all(axis=2).any())

    def test_a_palette_turns_with_the_picture(self):
        want, boundary = self.reference(self.tables["iron"])
        got = self.pushed("palette=iron", "rotate=90").reshape(256, 192, 4)[:, :, :3]
        # a quarter turn clockwise: shown row r, column c is frame row 191 - c, column r
        turned, turned_boundary = np.rot90(want, k=-1), np.rot90(boundary, k=-1)
        differ = (got != turned).any(axis=2) & ~turned_boundary
        self.assertFalse(differ.any(), np.argwhere(differ)[:5].tolist())


class Negotiation(unittest.TestCase):
    def test_caps_downstream_asks_for(self):
        cases = [
            # properties, caps downstream, negotiates
            (["format=temperatures"], "video/x-raw,format=GRAY16_LE,width=256,height=192", True),
            (["format=raw"], "video/x-raw,format=GRAY16_LE,width=256,height=384", True),
            (["format=picture", "rotate=90"], "video/x-raw,format=BGRx,width=192,height=256", True),
            (["format=picture"], "video/x-raw,format=BGRx,width=256,height=192", True),
            (["format=picture", "rotate=270"], "video/x-raw,width=256", False),
            (["format=temperatures"], "video/x-raw,format=BGRx", False),
        ]
        for properties, caps, negotiates in cases:
            with self.subTest(properties=properties, caps=caps):
                status, _, err = launch("quilletsrc", "camera=sim-fast", "num-buffers=3",
                                        *properties, "!", caps, "!", "fakesink")
                if negotiates:
                    self.assertEqual(status, 0, err)
                else:
                    self.assertNotEqual(status, 0)
                    self.assertRegex(err, "link|negotiat")


class Refusals(unittest.TestCase):
    def test_a_camera_that_cannot_open_posts_an_error(self):
        cases = [
            ("replay:/nonexistent/none.mkv", {}),
            ("sim", {"QUILLET_SIM_FAULTS": "open=-3"}),
            ("v4l2:/dev/null", {}),
        ]
        for camera, env in cases:
            with self.subTest(camera=camera, env=env):
                # the bound only tells a hang from an answer
                status, _, err = launch("quilletsrc", "camera=" + camera, "!", "fakesink",
                                        env=env, timeout=5)
                self.assertNotEqual(status, 0)
                self.assertIn("could not open the camera " + camera, err)

    def test_a_camera_that_fails_while_streaming_posts_an_error(self):
        status, _, err = launch("quilletsrc", "camera=sim-fast", "format=temperatures", "!",
                                "fakesink", env={"QUILLET_SIM_FAULTS": "frame_get=ssfff"})
        self.assertNotEqual(status, 0)
        self.assertIn("the camera failed: three fetches of a frame in a row failed", err)

    def test_bad_properties_are_refused_with_what_was_wrong(self):
        cases = [
            (["rotate=45"], "rotate must be 0, 90, 180 or 270, not 45"),
            (["format=picture", "palette=no-such-palette"],
             'palette must be one of library-1, library-2, white-hot, black-hot, iron, rainbow '
             '(or unset, the library\'s own picture), not "no-such-palette"'),
            (['settings={"emissivity":2}'], "settings refused: emissivity 2 is outside 0.01 - 1"),
            (['settings={"emissivity":'], "settings refused: at byte"),
            (['settings={"regions":[{"name":"a","kind":"box","x0":300,"y0":0,"x1":310,"y1":5}]}'],
             "settings refused: "),
        ]
        for properties, reason in cases:
            with self.subTest(properties=properties):
                status, _, err = launch("quilletsrc", "camera=sim-fast", "num-buffers=1",
                                        *properties, "!", "fakesink")
                self.assertNotEqual(status, 0)
                self.assertIn(reason, err)

    def test_reconnect_asks_the_library_for_it(self):
        # a library whose header has the flag streams with it; one without refuses it, and the
        # element says what to do
        with open(os.environ["QUILLET_HEADER"]) as f:
            header = f.read()
        status, _, err = launch("quilletsrc", "camera=sim-fast", "reconnect=true", "num-buffers=2",
                                "!", "fakesink")
        if "#define QUILLET_RECONNECT" in header:
            self.assertEqual(status, 0, err)
        else:
            self.assertNotEqual(status, 0)
            self.assertIn("cannot reconnect: leave reconnect off", err)

if __name__ == "__main__":
    unittest.main()
