"""The Python client against the built library and the simulated camera.

Capture runs once a process: the first class shares one capture in this process; every other
case runs its own interpreter, which also shows that a host ending normally while capture still
runs ends cleanly.
"""

import os
import subprocess
import sys
import textwrap
import time
import unittest

import numpy as np

import quillet

HERE = os.path.dirname(os.path.abspath(__file__))


def run_python(code, env=None, timeout=60):
    """Runs code in a fresh interpreter; returns (exit status, stdout, stderr)."""
    child_env = dict(os.environ)
    for name in ("QUILLET_SIM_SCENE", "QUILLET_SIM_DEVICES", "QUILLET_SIM_FAULTS", "QUILLET_SIM_TRACE"):
        child_env.pop(name, None)
    child_env.update(env or {})
    done = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        env=child_env,
        capture_output=True,
        text=True,
        timeout=timeout,
    )
    return done.returncode, done.stdout, done.stderr


class OpenAndRead(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.camera = quillet.open(camera="sim")
        cls.frame = cls.camera.read(timeout=10)

    def test_shapes_dtypes_and_values(self):
        f = self.frame
        self.assertEqual((256, 192, 3), f.picture.shape)
        self.assertEqual(np.uint8, f.picture.dtype)
        self.assertEqual((192, 256), f.celsius.shape)
        self.assertEqual(np.float64, f.celsius.dtype)
        self.assertEqual((192, 256), f.raw.shape)
        self.assertEqual(np.uint16, f.raw.dtype)
        np.testing.assert_allclose(f.celsius, f.raw / 16.0 - 273.15)
        # A room: between freezing cold and boiling, and not one flat value.
        self.assertGreater(f.celsius.min(), -30.0)
        self.assertLess(f.celsius.max(), 150.0)
        self.assertGreater(f.celsius.max(), f.celsius.min())
        self.assertGreater(int(f.picture.max()), int(f.picture.min()))

    def test_hottest_spot_is_no_darker_than_the_coldest(self):
        # In the room scene a hotter pixel is never darker; this holds only if picture and
        # temperatures are indexed with the export's rotation.
        f = self.frame
        hot = quillet.camera_to_picture(*np.unravel_index(np.argmax(f.raw), f.raw.shape))
        cold = quillet.camera_to_picture(*np.unravel_index(np.argmin(f.raw), f.raw.shape))
        self.assertGreater(int(f.picture[hot].astype(int).sum()), int(f.picture[cold].astype(int).sum()))

    def test_reads_follow_new_frames_and_hand_out_copies(self):
        first = self.frame
        kept = first.raw.copy()
        deadline = time.monotonic() + 10
        while True:
            later = self.camera.read()
            if not np.array_equal(later.raw, first.raw):
                break
            self.assertLess(time.monotonic(), deadline, "the frame never changed")
            time.sleep(0.01)
        np.testing.assert_array_equal(kept, first.raw)  # an earlier frame is not overwritten

    def test_second_open_is_the_same_capture(self):
        self.assertIs(self.camera, quillet.open())
        with self.assertRaises(quillet.QuilletError):
            quillet.open("/nonexistent/libquillet.so")


class SeparateProcesses(unittest.TestCase):
    def test_pattern_frames_are_whole_and_pictures_match_them(self):
        # Frame n: temperatures uniform at 4000 + (n mod 1000); picture dark in camera columns
        # 0-127 on even frames, 128-255 on odd ones. Picture row r shows camera column r.
        status, out, err = run_python(
            """
            import numpy as np, quillet, sys
            camera = quillet.open(camera="sim")
            for _ in range(20):
                f = camera.read()
                v = int(f.raw[0, 0])
                assert (f.raw == v).all(), "a torn frame"
                assert 4000 <= v <= 4999, v
                top = f.picture[:128].astype(int).sum()
                bottom = f.picture[128:].astype(int).sum()
                assert (top < bottom) == (v % 2 == 0), (v, top, bottom)
            print("checked", file=sys.stderr)
            """,
            env={"QUILLET_SIM_SCENE": "pattern"},
        )
        self.assertEqual(0, status, err)
        self.assertIn("checked", err)

    def test_a_host_that_simply_ends_ends_cleanly(self):
        status, out, err = run_python(
            """
            import quillet
            quillet.open(camera="sim").read()
            """
        )
        self.assertEqual(0, status, err)
        self.assertTrue(out.startswith("quillet 0.4.0\n"), out[:200])

    def test_no_camera_gives_no_frame_error(self):
        status, out, err = run_python(
            """
            import quillet, sys
            camera = quillet.open(camera="sim")
            try:
                camera.read(timeout=1)
            except quillet.NoFrameError as e:
                print("no frame:", e, file=sys.stderr)
                sys.exit(3)
            """,
            env={"QUILLET_SIM_DEVICES": "1234:5678"},
        )
        self.assertEqual(3, status, err)
        self.assertIn("no frame: no frame from the camera within 1 s", err)
        self.assertIn("can not get this device!", out)

    def test_bad_library_and_bad_camera_are_refused(self):
        status, out, err = run_python(
            """
            import quillet, sys
            for args in (("/nonexistent/libquillet.so",), (None, "usb")):
                try:
                    quillet.open(*args)
                except quillet.QuilletError as e:
                    print("refused:", e, file=sys.stderr)
            """
        )
        self.assertEqual(0, status, err)
        self.assertIn("refused: cannot load /nonexistent/libquillet.so", err)
        self.assertIn("refused: camera must be auto, sim or sim-fast, not 'usb'", err)
        self.assertEqual("", out)  # nothing was started


if __name__ == "__main__":
    unittest.main()
