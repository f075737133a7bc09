"""The Python package against the built library and the simulated camera.

The host interface runs one capture at a time, and restarts: the first classes open and close
captures in this process. The classic interface (Init) starts once a process, and the cases that
need their own settings run their own interpreter.
"""

import os
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest
import zlib

import numpy as np

import quillet
import quillet.__main__ as quillet_main

HERE = os.path.dirname(os.path.abspath(__file__))


def run_python(code, env=None, timeout=120, args=None):
    """Runs code (or, with args, python3 ARGS) in a fresh interpreter; returns (exit status,
    stdout, stderr)."""
    child_env = dict(os.environ)
    for name in ("QUILLET_SIM_SCENE", "QUILLET_SIM_DEVICES", "QUILLET_SIM_FAULTS", "QUILLET_SIM_TRACE"):
        child_env.pop(name, None)
    child_env.update(env or {})
    command = [sys.executable] + (args if args is not None else ["-c", textwrap.dedent(code)])
    done = subprocess.run(command, env=child_env, capture_output=True, text=True, timeout=timeout)
    return done.returncode, done.stdout, done.stderr


def read_png_rgb8(data):
    """(rows, columns, 3) uint8 of an 8-bit RGB PNG without filters, as png_rgb8 writes it."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    at, idat, size = 8, b"", None
    while at < len(data):
        length = int.from_bytes(data[at:at + 4], "big")
        kind, body = data[at + 4:at + 8], data[at + 8:at + 8 + length]
        assert zlib.crc32(kind + body) == int.from_bytes(data[at + 8 + length:at + 12 + length], "big")
        if kind == b"IHDR":
            size = (int.from_bytes(body[4:8], "big"), int.from_bytes(body[0:4], "big"))
            assert body[8:10] == bytes([8, 2]), body
        elif kind == b"IDAT":
            idat += body
        at += 12 + length
    rows, columns = size
    raw = np.frombuffer(zlib.decompress(idat), dtype=np.uint8).reshape(rows, 1 + columns * 3)
    assert (raw[:, 0] == 0).all()
    return raw[:, 1:].reshape(rows, columns, 3)


class HostInterface(unittest.TestCase):
    def test_frames_are_numbered_once_each_and_shaped(self):
        with quillet.open(camera="sim") as camera:
            seen = []
            for frame in camera.frames(timeout=10):
                seen.append(frame)
                if len(seen) == 5:
                    break
            self.assertTrue(camera.status().running)
        numbers = [f.sequence for f in seen]
        self.assertEqual(1, min(numbers[0], 1))
        self.assertEqual(sorted(set(numbers)), numbers, "numbers rise, none handed out twice")
        times = [f.time for f in seen]
        self.assertEqual(sorted(times), times)
        # On Linux the fetch time is on time.monotonic()'s clock, and in the past.
        self.assertLessEqual(times[-1], time.monotonic())
        f = seen[-1]
        self.assertEqual((256, 192, 3), f.picture.shape)
        self.assertEqual(np.uint8, f.picture.dtype)
        self.assertEqual((192, 256), f.celsius.shape)
        self.assertEqual((192, 256), f.raw.shape)
        self.assertEqual(np.uint16, f.raw.dtype)
        np.testing.assert_allclose(f.celsius, f.raw / 16.0 - 273.15)
        self.assertGreater(f.celsius.min(), -30.0)
        self.assertLess(f.celsius.max(), 150.0)
        # In the room scene a hotter pixel is never darker, with the export's rotation.
        hot = quillet.camera_to_picture(*np.unravel_index(np.argmax(f.raw), f.raw.shape))
        cold = quillet.camera_to_picture(*np.unravel_index(np.argmin(f.raw), f.raw.shape))
        self.assertGreater(int(f.picture[hot].astype(int).sum()), int(f.picture[cold].astype(int).sum()))
        status = camera.status()
        self.assertFalse(status.running)
        self.assertEqual("stopped", status.ended_by)

    def test_a_budget_ends_the_frames_and_status_says_so(self):
        with quillet.open(camera="sim-fast", frames=12) as camera:
            numbers = [f.sequence for f in camera.frames(timeout=10)]
            status = camera.status()
            with self.assertRaises(quillet.EndedError):
                camera.read(timeout=1)
        self.assertEqual(12, numbers[-1])  # the last frame is never lost
        self.assertEqual(sorted(set(numbers)), numbers)
        self.assertEqual((False, 12, 1, "frame budget", 0),
                         (status.running, status.frames, status.end_reason, status.ended_by, status.start_error))

    def test_restart_busy_and_time_out(self):
        for _ in range(3):
            camera = quillet.open(camera="sim")
            with self.assertRaises(quillet.BusyError):
                quillet.open(camera="sim")
            with self.assertRaises(quillet.BusyError):
                quillet.devices("sim")
            first = camera.read(timeout=10)
            camera.close()
            camera.close()
            self.assertEqual(1, min(first.sequence, 1))
        with quillet.open(camera="sim") as camera:
            camera.read(timeout=10)
            before = time.monotonic()
            camera._last += 10**6  # ask for a frame far ahead: none comes
            with self.assertRaises(quillet.NoFrameError) as caught:
                camera.read(timeout=0.3)
            self.assertNotIsInstance(caught.exception, quillet.EndedError)
            self.assertGreaterEqual(time.monotonic() - before, 0.3)

    def test_devices_and_refused_arguments(self):
        found = quillet.devices("sim")
        self.assertEqual(1, len(found))
        d = found[0]
        self.assertEqual((0x0BDA, 0x3901, True, 0), (d.vendor_id, d.product_id, d.capture_opens, d.modes_error))
        self.assertEqual((256, 384, 25), d.modes[2])
        with self.assertRaises(quillet.CameraError):
            quillet.devices("no-such-camera")
        for bad in ({"frames": -1}, {"frames": 2.5}, {"flags": 8}, {"camera": ""}):
            with self.assertRaises(quillet.QuilletError, msg=str(bad)):
                quillet.open(**bad)
        self.assertEqual("capture has ended", quillet.error_text(quillet.E_ENDED))

    def test_snapshot_writes_a_png_and_a_csv_that_match(self):
        with tempfile.TemporaryDirectory() as out:
            self.assertEqual(0, quillet_main.main(["snapshot", "--camera", "sim", "--out", out]))
            names = sorted(os.listdir(out))
            self.assertEqual(2, len(names), names)
            csv_name, png_name = names
            with open(os.path.join(out, png_name), "rb") as f:
                picture = read_png_rgb8(f.read())
            celsius = np.loadtxt(os.path.join(out, csv_name), delimiter=",")
        self.assertEqual((256, 192, 3), picture.shape)
        self.assertEqual((192, 256), celsius.shape)
        # The hottest spot of the CSV is no darker in the picture than the coldest.
        hot = quillet.camera_to_picture(*np.unravel_index(np.argmax(celsius), celsius.shape))
        cold = quillet.camera_to_picture(*np.unravel_index(np.argmin(celsius), celsius.shape))
        self.assertGreater(int(picture[hot].astype(int).sum()), int(picture[cold].astype(int).sum()))


class SeparateProcesses(unittest.TestCase):
    def test_pattern_frames_are_whole_and_pictures_match_them(self):
        # Frame n: temperatures uniform at 4000 + (n mod 1000); picture dark in camera columns
        # 0-127 on even frames, 128-255 on odd ones. Picture row r shows camera column r.
        status, out, err = run_python(
            """
            import quillet, sys
            with quillet.open(camera="sim") as camera:
                for n, f in zip(range(20), camera.frames()):
                    v = int(f.raw[0, 0])
                    assert (f.raw == v).all(), "a torn frame"
                    assert v == 4000 + (f.sequence - 1) % 1000, (v, f.sequence)
                    top = f.picture[:128].astype(int).sum()
                    bottom = f.picture[128:].astype(int).sum()
                    assert (top < bottom) == (v % 2 == 0), (v, top, bottom)
            print("checked", file=sys.stderr)
            """,
            env={"QUILLET_SIM_SCENE": "pattern"},
        )
        self.assertEqual(0, status, err)
        self.assertIn("checked", err)
        self.assertEqual("", out)  # the library writes nothing by default

    def test_a_failed_start_names_the_camera_librarys_code(self):
        status, out, err = run_python(
            """
            import quillet, sys
            try:
                quillet.open(camera="sim")
            except quillet.CameraError as e:
                print("refused:", e.start_error, e, file=sys.stderr)
                sys.exit(3)
            """,
            env={"QUILLET_SIM_FAULTS": "open=-5"},
        )
        self.assertEqual(3, status, err)
        self.assertIn("refused: -5 the camera did not start", err)
        self.assertEqual("", out)

    def test_a_host_that_simply_ends_while_capture_runs_ends_cleanly(self):
        status, out, err = run_python(
            """
            import quillet
            quillet.open(camera="sim").read()
            """
        )
        self.assertEqual(0, status, err)
        self.assertEqual("", out)

    def test_devices_command(self):
        status, out, err = run_python(None, args=["-m", "quillet", "devices", "--camera", "sim"],
                                      env={"QUILLET_SIM_DEVICES": "1234:0001,0bda:3901"})
        self.assertEqual(0, status, err)
        lines = out.splitlines()
        self.assertEqual("2 devices", lines[0])
        self.assertIn("device 1: 0bda:3901 Thermal Camera 256x192", lines)
        self.assertIn("  mode 3: 256x384@25", lines)
        self.assertEqual("capture opens: device 1", lines[-1])
        status, out, err = run_python(None, args=["-m", "quillet", "devices", "--camera", "sim"],
                                      env={"QUILLET_SIM_DEVICES": "1234:0001"})
        self.assertEqual(1, status, err)
        self.assertEqual("capture opens: nothing", out.splitlines()[-1])


class Classic(unittest.TestCase):
    def test_classic_reading_through_init_and_expdata(self):
        status, out, err = run_python(
            """
            import numpy as np, quillet, sys
            camera = quillet.open_classic(camera="sim")
            assert camera is quillet.open_classic()
            first = camera.read(timeout=10)
            assert first.raw.shape == (192, 256) and first.picture.shape == (256, 192, 3)
            while np.array_equal(camera.read().raw, first.raw):
                pass
            try:
                quillet.open(camera="sim")
            except quillet.BusyError:
                print("busy", file=sys.stderr)
            """
        )
        self.assertEqual(0, status, err)
        self.assertIn("busy", err)
        self.assertTrue(out.startswith("quillet 0.4.0\n"), out[:200])

    def test_no_camera_gives_no_frame_error(self):
        status, out, err = run_python(
            """
            import quillet, sys
            camera = quillet.open_classic(camera="sim")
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
                    quillet.open_classic(*args)
                except quillet.QuilletError as e:
                    print("refused:", e, file=sys.stderr)
            """,
            env={"QUILLET_LIBRARY": ""},
        )
        self.assertEqual(0, status, err)
        self.assertIn("refused: cannot load /nonexistent/libquillet.so", err)
        self.assertIn("refused: camera must be auto, sim or sim-fast, not 'usb'", err)
        self.assertEqual("", out)  # nothing was started


class LibraryLookup(unittest.TestCase):
    def test_order(self):
        status, out, err = run_python(
            """
            import os, quillet
            print(quillet.library_candidates()[0])
            del os.environ["QUILLET_LIBRARY"]
            found = quillet.library_candidates()
            print(found[-1])
            print(any(p.endswith(os.path.join("build", "default", "src", "libquillet.so")) for p in found))
            """,
            env={"QUILLET_LIBRARY": "/some/where/libquillet.so"},
        )
        self.assertEqual(0, status, err)
        self.assertEqual(["/some/where/libquillet.so", "libquillet.so", "True"], out.splitlines())


if __name__ == "__main__":
    unittest.main()
