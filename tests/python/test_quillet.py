"""The Python package against the built library and the simulated camera.

Cameras opened by handle run side by side in this process; the default camera (and the classic
interface, Init, which starts once a process) runs in interpreters of their own where a case
needs its own settings.
"""

import math
import os
import re
import shutil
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
SOURCE = os.path.normpath(os.path.join(HERE, "..", ".."))
# A cross build's interpreter runs under an emulator, and so must every interpreter it starts.
EMULATOR = os.environ.get("QUILLET_TEST_EMULATOR", "").split()


def run_python(code, env=None, timeout=120, args=None, cwd=None):
    """Runs code (or, with args, python3 ARGS) in a fresh interpreter; returns (exit status,
    stdout, stderr)."""
    child_env = dict(os.environ)
    for name in ("QUILLET_SIM_SCENE", "QUILLET_SIM_DEVICES", "QUILLET_SIM_FAULTS", "QUILLET_SIM_TRACE"):
        child_env.pop(name, None)
    child_env.update(env or {})
    command = EMULATOR + [sys.executable] + (args if args is not None else ["-c", textwrap.dedent(code)])
    done = subprocess.run(command, env=child_env, capture_output=True, text=True, timeout=timeout, cwd=cwd)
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


# ---- The thermography equation, written out here as the reference ----------------------------

PLANCK_H = 6.62607015e-34
LIGHT_C = 299792458.0
BOLTZMANN_K = 1.380649e-23
_WAVELENGTHS = np.linspace(8e-6, 14e-6, 4001)  # Simpson's rule on 4000 intervals


def band_signal(kelvin):
    """Planck radiance integrated over 8-14 um."""
    lam = _WAVELENGTHS
    radiance = 2 * PLANCK_H * LIGHT_C**2 / lam**5 / np.expm1(PLANCK_H * LIGHT_C / (lam * BOLTZMANN_K * kelvin))
    step = lam[1] - lam[0]
    return step / 3 * (radiance[0] + radiance[-1] + 4 * radiance[1:-1:2].sum() + 2 * radiance[2:-1:2].sum())


def band_temperature(signal):
    """The kelvin whose band signal is signal (bisection; NaN for a signal not above 0)."""
    if not signal > 0:
        return math.nan
    low, high = 1.0, 5000.0
    for _ in range(100):
        middle = (low + high) / 2
        if band_signal(middle) < signal:
            low = middle
        else:
            high = middle
    return (low + high) / 2


def transmission(distance_m, air_c, humidity):
    h = humidity * math.exp(1.5587 + 0.06939 * air_c - 0.00027816 * air_c**2 + 0.00000068455 * air_c**3)
    root_d = math.sqrt(distance_m)
    return (1.9 * math.exp(-root_d * (0.006569 - 0.002276 * math.sqrt(h)))
            - 0.9 * math.exp(-root_d * (0.01262 - 0.00667 * math.sqrt(h))))


def object_celsius(apparent_c, emissivity=1.0, reflected_c=20.0, air_c=20.0, humidity=0.5, distance_m=0.0,
                   window_transmission=1.0, window_c=math.nan):
    """The object's temperature of an apparent one, by the band model, in double precision."""
    if math.isnan(window_c):
        window_c = air_c
    e, w = emissivity, window_transmission
    t1 = t2 = transmission(distance_m / 2, air_c, humidity)
    s_air = band_signal(air_c + 273.15)
    signal = (band_signal(apparent_c + 273.15) / (e * t1 * w * t2)
              - (1 - e) / e * band_signal(reflected_c + 273.15)
              - (1 - t1) / (e * t1) * s_air
              - (1 - w) / (e * t1 * w) * band_signal(window_c + 273.15)
              - (1 - t2) / (e * t1 * w * t2) * s_air)
    return band_temperature(signal) - 273.15


def raw_celsius(raw):
    return np.asarray(raw, dtype=np.float64) / 16.0 - 273.15


def read_cut_after_now(camera):
    """The first frame whose cut began after this call: a setting made before it holds there (the
    frame being cut meanwhile may have had the ones before)."""
    after = camera.status().frames + 1
    frame = camera.read(timeout=10)
    while frame.sequence <= after:
        frame = camera.read(timeout=10)
    return frame


# ---- Cameras by handle -----------------------------------------------------------------------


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
        self.assertEqual(sorted(set(numbers)), numbers, "numbers rise, none handed out twice")
        # Each frame says how many were cut since the one before it.
        self.assertEqual([b - a - 1 for a, b in zip([0] + numbers, numbers)], [f.missed for f in seen])
        times = [f.time for f in seen]
        self.assertEqual(sorted(times), times)
        # On Linux the fetch time is on time.monotonic()'s clock, and in the past.
        self.assertLessEqual(times[-1], time.monotonic())
        f = seen[-1]
        self.assertEqual(((256, 192, 3), np.uint8), (f.picture.shape, f.picture.dtype))
        self.assertEqual(((192, 256), np.float32), (f.celsius.shape, f.celsius.dtype))
        self.assertEqual(((192, 256), np.uint16), (f.raw.shape, f.raw.dtype))
        self.assertEqual([], f.regions)
        # With the default measurement the object temperatures are the camera's own.
        np.testing.assert_allclose(f.celsius, raw_celsius(f.raw), atol=1e-4)
        self.assertGreater(f.celsius.min(), -30.0)
        self.assertLess(f.celsius.max(), 150.0)
        # In the room scene a hotter pixel is never darker, with the export's rotation.
        hot = quillet.camera_to_picture(*np.unravel_index(np.argmax(f.raw), f.raw.shape))
        cold = quillet.camera_to_picture(*np.unravel_index(np.argmin(f.raw), f.raw.shape))
        self.assertGreater(int(f.picture[hot].astype(int).sum()), int(f.picture[cold].astype(int).sum()))
        status = camera.status()
        self.assertFalse(status.running)
        self.assertEqual("stopped", status.ended_by)

    def test_a_budget_ends_the_frames_and_the_iterator_counts_what_it_missed(self):
        # An unpaced camera cuts frames faster than a reader takes them: the gaps are counted.
        with quillet.open(camera="sim-fast", frames=12) as camera:
            frames = camera.frames(timeout=10)
            seen = list(frames)
            status = camera.status()
            with self.assertRaises(quillet.EndedError):
                camera.read(timeout=1)
        numbers = [f.sequence for f in seen]
        self.assertEqual(12, numbers[-1])  # the last frame is never lost
        self.assertEqual(sorted(set(numbers)), numbers)
        self.assertEqual(12, len(seen) + sum(f.missed for f in seen))
        self.assertEqual((len(seen), 12 - len(seen)), (frames.handed, frames.missed))
        self.assertEqual((False, 12, 1, "frame budget", 0),
                         (status.running, status.frames, status.end_reason, status.ended_by, status.start_error))

    def test_a_second_close_of_an_old_camera_stops_no_newer_one(self):
        for kind in ("handle", "default camera"):
            with self.subTest(kind):
                old = quillet.open(camera="sim", default_camera=kind != "handle")
                old.read(timeout=10)
                old.close()
                newer = quillet.open(camera="sim", default_camera=kind != "handle")
                try:
                    old.close()
                    with old:
                        pass
                    first = newer.read(timeout=10)
                    later = newer.read(timeout=10)
                    self.assertGreater(later.sequence, first.sequence)
                    self.assertTrue(newer.status().running)
                    # The old camera reads nothing of the newer capture and still says how it ended.
                    with self.assertRaises(quillet.EndedError):
                        old.read(timeout=1)
                    self.assertEqual((False, "stopped"), (old.status().running, old.status().ended_by))
                finally:
                    newer.close()

    def test_restart_busy_and_time_out(self):
        for _ in range(3):
            camera = quillet.open(camera="sim")
            with self.assertRaises(quillet.BusyError):
                quillet.open(camera="sim:0")
            found = quillet.devices("sim")
            self.assertEqual([("sim:0", True)], [(d.path, d.open_in_process) for d in found])
            first = camera.read(timeout=10)
            camera.close()
            camera.close()
            self.assertEqual(1, min(first.sequence, 1))
        self.assertEqual([False], [d.open_in_process for d in quillet.devices("sim")])
        with quillet.open(camera="sim") as camera:
            camera.read(timeout=10)
            before = time.monotonic()
            camera._last += 10**6  # ask for a frame far ahead: none comes
            with self.assertRaises(quillet.NoFrameError) as caught:
                camera.read(timeout=0.3)
            self.assertNotIsInstance(caught.exception, quillet.EndedError)
            self.assertGreaterEqual(time.monotonic() - before, 0.3)

    def test_a_close_from_another_thread_ends_a_waiting_reader(self):
        import threading

        camera = quillet.open(camera="sim")
        camera.read(timeout=10)
        camera._last += 10**6  # the reader waits without limit for a frame that never comes
        outcome = []

        def reader():
            try:
                camera.read(timeout=None)
                outcome.append("frame")
            except quillet.EndedError:
                outcome.append("ended")

        thread = threading.Thread(target=reader)
        thread.start()
        deadline = time.monotonic() + 10
        while camera._calls == 0 and time.monotonic() < deadline:
            time.sleep(0.001)
        camera.close()
        thread.join(10)
        self.assertFalse(thread.is_alive())
        self.assertEqual(["ended"], outcome)
        self.assertEqual("stopped", camera.status().ended_by)

    def test_devices_and_refused_arguments(self):
        found = quillet.devices("sim")
        self.assertEqual(1, len(found))
        d = found[0]
        self.assertEqual((0x0BDA, 0x3901, True, 0), (d.vendor_id, d.product_id, d.capture_opens, d.modes_error))
        # The ids print as USB ids are written.
        self.assertIn("vendor_id=0x0bda, product_id=0x3901", repr(d))
        self.assertEqual((256, 384, 25), d.modes[2])
        with self.assertRaises(quillet.CameraError):
            quillet.devices("no-such-camera")
        self.assertEqual("capture has ended", quillet.error_text(quillet.E_ENDED))
        # Every bad value is a ValueError whose message names it, raised before anything starts.
        refused = [
            (dict(frames=-1), "frames must be a whole number"),
            (dict(frames=2.5), "frames must be a whole number"),
            (dict(flags=8), "flags must combine"),
            (dict(camera=""), "camera must be a non-empty string"),
            (dict(measurement=dict(emissivity=0)), "emissivity must be from 0.01 to 1, not 0"),
            (dict(measurement=dict(emissivity=math.nan)), "emissivity must be a number, not NaN"),
            (dict(measurement=dict(emissivity=10**400)), "emissivity must be a number a double holds"),
            (dict(regions=[dict(name="a", x0=1, y0=1, above_c=-10**400)]), "above_c must be a number a double holds"),
            (dict(measurement=dict(distance_m=-1)), "distance_m must be from 0 to 10000"),
            (dict(measurement=dict(humidity="wet")), "humidity must be a number, not 'wet'"),
            (dict(measurement=dict(emisivity=0.9)), "unknown measurement setting 'emisivity'"),
            (dict(measurement=dict(planck=(1, 2, 3))), "planck must be five numbers"),
            (dict(measurement=dict(planck=(1, 0, 1400, 1, 0))), "planck needs R1, R2 and B above 0"),
            (dict(regions=[dict(kind="spot", x0=1, y0=1)]), "name must be 1 to 31 characters"),
            (dict(regions=[dict(name="a b", x0=1, y0=1)]), "name must be 1 to 31 characters"),
            (dict(regions=[dict(name="x" * 32, x0=1, y0=1)]), "name must be 1 to 31 characters"),
            (dict(regions=[dict(name="a", kind="circle", x0=1, y0=1)]), "kind must be spot, box or line"),
            (dict(regions=[dict(name="a", x0=256, y0=1)]), "x0 must be from 0 to 255, not 256"),
            (dict(regions=[dict(name="a", x0=1, y0=-1)]), "y0 must be from 0 to 191, not -1"),
            (dict(regions=[dict(name="a", x0=1.5, y0=1)]), "x0 must be a whole number"),
            (dict(regions=[dict(name="a", kind="box", x0=1, y0=1)]), "a box needs x1"),
            (dict(regions=[dict(name="a", kind="box", x0=9, y0=1, x1=2, y1=5)]), "a box needs x0 <= x1"),
            (dict(regions=[dict(name="a", x0=1, y0=1, emissivity=2)]), "emissivity must be from 0.01 to 1"),
            (dict(regions=[dict(name="a", x0=1, y0=1, hysteresis_k=-1)]), "hysteresis_k must be from 0 to 100"),
            (dict(regions=[dict(name="a", x0=1, y0=1, above_c=math.inf)]), "above_c must be a finite number"),
            (dict(regions=[dict(name="a", x0=1, y0=1, colour=3)]), "unknown key 'colour'"),
            (dict(regions=[dict(name="a", x0=1, y0=1), dict(name="a", x0=2, y0=2)]), "'a' is given twice"),
            (dict(regions=[dict(name="r%d" % i, x0=i, y0=0) for i in range(33)]), "at most 32 regions"),
            (dict(regions=dict(name="a", x0=1, y0=1)), "regions must be a list of dicts"),
        ]
        for arguments, message in refused:
            with self.subTest(arguments=arguments):
                with self.assertRaises(ValueError) as caught:
                    quillet.open(**arguments)
                self.assertIsInstance(caught.exception, quillet.QuilletError)
                self.assertIn(message, str(caught.exception))
        self.assertEqual([False], [d.open_in_process for d in quillet.devices("sim")], "nothing was left open")
        with quillet.open(camera="sim") as camera:
            for timeout, message in ((math.nan, "not NaN"), (-1, "must not be negative"), ("1", "not '1'"),
                                     (True, "not True")):
                with self.subTest(timeout=timeout):
                    with self.assertRaises(ValueError) as caught:
                        camera.read(timeout=timeout)
                    self.assertIn(message, str(caught.exception))
            self.assertGreaterEqual(camera.read(timeout=math.inf).sequence, 1)
            # A whole number of seconds past any double waits without limit, as infinity does.
            self.assertGreaterEqual(camera.read(timeout=10**400).sequence, 1)
            # A refused setting changes nothing.
            with self.assertRaises(ValueError):
                camera.set_measurement(emissivity=0.5, air_c=5000)
            with self.assertRaises(ValueError):
                camera.set_measurement(emissivity=10**400)
            self.assertEqual(quillet.measurement_defaults()["emissivity"], camera.measurement["emissivity"])
            with self.assertRaises(ValueError):
                camera.set_regions([dict(name="ok", x0=0, y0=0), dict(name="bad", x0=0, y0=999)])
            self.assertEqual([], camera.read(timeout=10).regions)

    def test_snapshot_writes_a_png_and_a_csv_that_match(self):
        # As quillet capture writes them: the picture laid out as the CSV's temperatures, or
        # turned by --rotate (90: as the library hands the picture out).
        cases = [
            ([], (192, 256, 3), lambda row, column: (row, column)),
            (["--rotate", "90"], (256, 192, 3), quillet.camera_to_picture),
            (["--rotate", "180"], (192, 256, 3), lambda row, column: (191 - row, 255 - column)),
        ]
        for options, shape, position in cases:
            with self.subTest(options=options):
                with tempfile.TemporaryDirectory() as out:
                    self.assertEqual(0, quillet_main.main(["snapshot", "--camera", "sim", "--out", out] + options))
                    names = sorted(os.listdir(out))
                    self.assertEqual(2, len(names), names)
                    csv_name, png_name = names
                    with open(os.path.join(out, png_name), "rb") as f:
                        picture = read_png_rgb8(f.read())
                    celsius = np.loadtxt(os.path.join(out, csv_name), delimiter=",")
                self.assertEqual(shape, picture.shape)
                self.assertEqual((192, 256), celsius.shape)
                # The hottest spot of the CSV is no darker in the picture than the coldest.
                hot = position(*np.unravel_index(np.argmax(celsius), celsius.shape))
                cold = position(*np.unravel_index(np.argmin(celsius), celsius.shape))
                self.assertGreater(int(picture[hot].astype(int).sum()), int(picture[cold].astype(int).sum()))
        with self.assertRaises(SystemExit):
            quillet_main.main(["snapshot", "--camera", "sim", "--rotate", "45"])

    def test_a_frames_view_is_its_picture_laid_out_as_its_temperatures(self):
        # A picture whose every pixel is told apart by its colour, in the library's layout:
        # picture position camera_to_picture(y, x) shows temperature pixel (y, x).
        ys, xs = np.indices((quillet.CAMERA_ROWS, quillet.CAMERA_COLUMNS))
        code = ys * quillet.CAMERA_COLUMNS + xs
        picture = np.zeros((quillet.PICTURE_ROWS, quillet.PICTURE_COLUMNS, 3), dtype=np.uint8)
        rows, columns = quillet.camera_to_picture(ys, xs)
        picture[rows, columns, 0] = code % 256
        picture[rows, columns, 1] = code // 256
        frame = quillet.Frame(1, 0.0, picture, None, None, 0, [])

        def where(rotate, mirror, flip):
            """Where temperature pixel (y, x) is shown: turned clockwise, then mirrored, then
            flipped, as quillet capture and the view turn it."""
            x, y, w, h = xs, ys, quillet.CAMERA_COLUMNS, quillet.CAMERA_ROWS
            sx, sy, width, height = {0: (x, y, w, h), 90: (h - 1 - y, x, h, w),
                                     180: (w - 1 - x, h - 1 - y, w, h), 270: (y, w - 1 - x, h, w)}[rotate]
            if mirror:
                sx = width - 1 - sx
            if flip:
                sy = height - 1 - sy
            return sy, sx, (height, width, 3)

        for rotate in quillet.ROTATIONS:
            for mirror in (False, True):
                for flip in (False, True):
                    with self.subTest(rotate=rotate, mirror=mirror, flip=flip):
                        view = frame.view(rotate=rotate, mirror=mirror, flip=flip)
                        sy, sx, shape = where(rotate, mirror, flip)
                        self.assertEqual(shape, view.shape)
                        shown = view[sy, sx, 0].astype(int) + 256 * view[sy, sx, 1].astype(int)
                        self.assertTrue((shown == code).all())
        self.assertTrue((frame.view(90) == picture).all(), "a quarter turn gives the library's picture")
        self.assertIsNot(frame.view(90), picture)
        for arguments, message in ((dict(rotate=45), "rotate must be 0, 90, 180 or 270"),
                                   (dict(rotate=True), "rotate must be 0, 90, 180 or 270"),
                                   (dict(mirror="yes"), "mirror must be True or False")):
            with self.subTest(arguments=arguments):
                with self.assertRaises(ValueError) as caught:
                    frame.view(**arguments)
                self.assertIn(message, str(caught.exception))
        # A frame of the camera: its view's hottest pixel is where its temperatures' is.
        with quillet.open(camera="sim") as camera:
            read = camera.read(timeout=10)
        hot = np.unravel_index(np.nanargmax(read.celsius), read.celsius.shape)
        cold = np.unravel_index(np.nanargmin(read.celsius), read.celsius.shape)
        view = read.view()
        self.assertGreater(int(view[hot].astype(int).sum()), int(view[cold].astype(int).sum()))

    def test_a_second_snapshot_keeps_the_first(self):
        # The same folder twice (the frame numbers start at 1 both times): the second pair of
        # files goes beside the first, under a name of its own, and the first stays as it was.
        with tempfile.TemporaryDirectory() as out:
            self.assertEqual(0, quillet_main.main(["snapshot", "--camera", "sim", "--out", out]))
            first = {n: open(os.path.join(out, n), "rb").read() for n in os.listdir(out)}
            self.assertEqual(0, quillet_main.main(["snapshot", "--camera", "sim", "--out", out]))
            names = sorted(os.listdir(out))
            self.assertEqual(4, len(names), names)
            for name, data in first.items():
                with open(os.path.join(out, name), "rb") as f:
                    self.assertEqual(data, f.read(), name)
            stems = {os.path.splitext(n)[0] for n in names}
            self.assertEqual(2, len(stems), names)

    def test_version_is_the_projects(self):
        # The project's, and the one pip gives the package built from the source tree.
        for path in (os.path.join(SOURCE, "VERSION"), os.path.join(SOURCE, "python", "VERSION")):
            with open(path) as f:
                self.assertEqual(f.readline().strip(), quillet.__version__, path)


# ---- Measurement and regions -----------------------------------------------------------------


class Measurement(unittest.TestCase):
    def test_emissivity_below_one_raises_a_warm_scene_above_its_apparent_temperatures(self):
        with quillet.open(camera="sim", measurement=dict(emissivity=0.9)) as camera:
            self.assertEqual(0.9, camera.measurement["emissivity"])
            f = camera.read(timeout=10)
        apparent = raw_celsius(f.raw)
        warm = apparent > 25.0
        self.assertGreater(warm.sum(), 100, "the room scene has warm pixels")
        self.assertTrue((f.celsius[warm] > apparent[warm]).all())
        # The hottest pixel moves by what the model says.
        y, x = np.unravel_index(np.argmax(f.raw), f.raw.shape)
        self.assertAlmostEqual(object_celsius(apparent[y, x], 0.9), float(f.celsius[y, x]), delta=0.02)

    def test_every_setting_reaches_the_model(self):
        settings = dict(emissivity=0.7, reflected_c=35.0, air_c=10.0, humidity=0.9, distance_m=100.0,
                        window_transmission=0.8, window_c=15.0)
        with quillet.open(camera="sim", measurement=settings) as camera:
            f = camera.read(timeout=10)
            # set_measurement changes the settings it names; the others stay.
            camera.set_measurement(window_c=None)
            self.assertTrue(math.isnan(camera.measurement["window_c"]))
            self.assertEqual(100.0, camera.measurement["distance_m"])
            later = read_cut_after_now(camera)
            # Back to the defaults: the camera's own temperatures again.
            camera.set_measurement(**quillet.measurement_defaults())
            plain = read_cut_after_now(camera)
        apparent = raw_celsius(f.raw)
        order = np.argsort(f.raw, axis=None)
        for index in (order[0], order[len(order) // 2], order[-1]):
            y, x = np.unravel_index(index, f.raw.shape)
            with self.subTest(apparent=apparent[y, x]):
                self.assertAlmostEqual(object_celsius(apparent[y, x], **settings), float(f.celsius[y, x]), delta=0.02)
        y, x = np.unravel_index(np.argmax(later.raw), later.raw.shape)
        settings["window_c"] = math.nan
        self.assertAlmostEqual(object_celsius(raw_celsius(later.raw[y, x]), **settings), float(later.celsius[y, x]),
                               delta=0.02)
        np.testing.assert_allclose(plain.celsius, raw_celsius(plain.raw), atol=1e-4)

    def test_five_calibration_constants_replace_the_band(self):
        # Constants that make S(T) = 1e6 / (exp(1400 / T) - 1): the object at emissivity 0.8.
        r1, r2, b, f_, o = 1e6, 1.0, 1400.0, 1.0, 0.0
        with quillet.open(camera="sim", measurement=dict(emissivity=0.8, planck=(r1, r2, b, f_, o))) as camera:
            frame = camera.read(timeout=10)

        def signal(kelvin):
            return r1 / (r2 * (math.exp(b / kelvin) - f_)) - o

        y, x = np.unravel_index(np.argmax(frame.raw), frame.raw.shape)
        apparent_k = float(frame.raw[y, x]) / 16.0
        s_obj = signal(apparent_k) / 0.8 - 0.2 / 0.8 * signal(293.15)
        expected = b / math.log(r1 / (r2 * (s_obj + o)) + f_) - 273.15
        self.assertAlmostEqual(expected, float(frame.celsius[y, x]), delta=0.02)


class Regions(unittest.TestCase):
    def test_results_are_those_of_the_frames_own_temperatures(self):
        regions = [
            dict(name="room", kind="box", x0=0, y0=0, x1=255, y1=191),
            dict(name="corner", kind="box", x0=200, y0=150, x1=230, y1=170),
            dict(name="spot-1", x0=17, y0=33),
            dict(name="diagonal", kind="line", x0=40, y0=10, x1=90, y1=60),
            dict(name="row_5", kind="line", x0=100, y0=5, x1=10, y1=5),
            dict(name="own_e", x0=0, y0=0, emissivity=0.5),
        ]
        with quillet.open(camera="sim", regions=regions, measurement=dict(emissivity=0.95)) as camera:
            self.assertEqual(regions[0], {k: v for k, v in camera.regions[0].items() if k in regions[0]})
            f = camera.read(timeout=10)
        self.assertEqual([r["name"] for r in regions], [r.name for r in f.regions])
        c = f.celsius.astype(np.float64)
        pixels = {
            "room": c,
            "corner": c[150:171, 200:231],
            "spot-1": c[33:34, 17:18],
            "diagonal": np.array([c[10 + i, 40 + i] for i in range(51)]),
            "row_5": c[5, 10:101],
        }
        for result in f.regions[:5]:
            with self.subTest(region=result.name):
                values = pixels[result.name]
                self.assertAlmostEqual(values.min(), result.min_c, delta=1e-3)
                self.assertAlmostEqual(values.max(), result.max_c, delta=1e-3)
                self.assertAlmostEqual(values.mean(), result.mean_c, delta=1e-3)
                self.assertAlmostEqual(result.min_c, c[result.min_y, result.min_x], delta=1e-3)
                self.assertAlmostEqual(result.max_c, c[result.max_y, result.max_x], delta=1e-3)
                self.assertEqual(quillet.ALARM_NONE, result.alarm)
        corner = f.regions[1]
        self.assertTrue(200 <= corner.max_x <= 230 and 150 <= corner.max_y <= 170)
        # A region's own emissivity overrides the camera's.
        own = f.regions[5]
        self.assertAlmostEqual(object_celsius(raw_celsius(f.raw[0, 0]), 0.5), own.max_c, delta=0.02)
        self.assertEqual(own.min_c, own.max_c)

    def test_alarms_rise_and_clear_with_the_thresholds(self):
        with quillet.open(camera="sim") as camera:
            first = camera.read(timeout=10)
            top, bottom = float(first.celsius.max()), float(first.celsius.min())

            def alarms_after(regions):
                camera.set_regions(regions)
                return {r.name: r.alarm for r in read_cut_after_now(camera).regions}

            whole = dict(kind="box", x0=0, y0=0, x1=255, y1=191)
            three = [dict(name="hot", above_c=top - 10, **whole), dict(name="cold", below_c=bottom + 10, **whole),
                     dict(name="calm", above_c=top + 20, below_c=bottom - 20, **whole)]
            self.assertEqual(
                {"hot": quillet.ALARM_ABOVE, "cold": quillet.ALARM_BELOW, "calm": quillet.ALARM_NONE},
                alarms_after(three),
            )
            # The same states in the words every text of quillet writes.
            camera.set_regions(three)
            self.assertEqual({"hot": "above", "cold": "below", "calm": "clear"},
                             {r.name: r.state for r in read_cut_after_now(camera).regions})
            self.assertEqual({quillet.ALARM_CLEAR: "clear", quillet.ALARM_ABOVE: "above", quillet.ALARM_BELOW: "below",
                              quillet.ALARM_WARNING: "warning", quillet.ALARM_RISING: "rising"},
                             quillet.ALARM_STATES)
            # A region keeps its alarm by its name; it clears only its hysteresis below the threshold.
            self.assertEqual({"hot": quillet.ALARM_ABOVE},
                             alarms_after([dict(name="hot", above_c=top + 3, hysteresis_k=20, **whole)]))
            self.assertEqual({"hot": quillet.ALARM_NONE},
                             alarms_after([dict(name="hot", above_c=top + 3, hysteresis_k=0, **whole)]))
            self.assertEqual({}, alarms_after([]))

    def test_rules_warnings_references_masks_and_settings_set_together(self):
        with quillet.open(camera="sim") as camera:
            first = camera.read(timeout=10)
            c = first.celsius.astype(np.float64)
            hy, hx = np.unravel_index(int(np.argmax(c)), c.shape)
            top = float(c[hy, hx])
            hot = c > 45.0
            rows, columns = np.nonzero(hot)
            lid = dict(kind="mask", x0=int(columns.min()), y0=int(rows.min()), x1=int(columns.max()),
                       y1=int(rows.max()))
            whole = dict(kind="box", x0=0, y0=0, x1=255, y1=191)
            wall = dict(name="wall", kind="box", x0=2, y0=2, x1=12, y1=12)
            # A warning below the alarm; the kettle over the wall's mean; over the air.
            camera.set_settings(regions=[
                dict(name="warm", warn_above_c=top - 10, above_c=top + 10, **whole),
                wall,
                dict(name="over_wall", reference="wall", above_c=top - float(c[2:13, 2:13].mean()) - 5,
                     **whole),
                dict(name="over_air", reference="air", value="mean", above_c=100.0, **whole),
            ], emissivity=1.0)
            f = read_cut_after_now(camera)
            by_name = {r.name: r for r in f.regions}
            self.assertEqual(quillet.ALARM_WARNING, by_name["warm"].alarm)
            self.assertAlmostEqual(top - 10, by_name["warm"].threshold_c, delta=1e-9)
            self.assertEqual(quillet.ALARM_ABOVE, by_name["over_wall"].alarm)
            self.assertAlmostEqual(by_name["over_wall"].max_c - by_name["wall"].mean_c,
                                   by_name["over_wall"].value_c, delta=1e-9)
            self.assertEqual(quillet.ALARM_NONE, by_name["over_air"].alarm)
            self.assertAlmostEqual(by_name["over_air"].mean_c - 20.0, by_name["over_air"].value_c, delta=1e-9)
            # A mask over the kettle: out of the whole frame's box and of celsius.
            camera.set_regions([dict(name="all", **whole), dict(name="lid", **lid)])
            f = read_cut_after_now(camera)
            self.assertLess(f.regions[0].max_c, 45.0)
            self.assertTrue(math.isnan(f.regions[1].max_c))
            self.assertTrue(np.isnan(f.celsius[lid["y0"]:lid["y1"] + 1, lid["x0"]:lid["x1"] + 1]).all())
            self.assertLess(float(np.nanmax(f.celsius)), 45.0)
            # Bad rules are refused before the library sees them, and change nothing.
            for bad in ([dict(name="a", reference="b", **whole)],
                        [dict(name="a", reference="a", **whole)],
                        [dict(name="a", reference="b", **whole), dict(name="b", reference="a", **whole)],
                        [dict(name="air", **whole)],
                        [dict(name="a", dwell_s=-1, **whole)],
                        [dict(name="a", rise_k_per_min=5, rise_window_s=0, **whole)],
                        [dict(name="a", value="median", **whole)],
                        [dict(name="m", kind="mask", x0=3, y0=3)]):
                with self.subTest(regions=bad):
                    with self.assertRaises(quillet.ArgumentError):
                        camera.set_settings(regions=bad, emissivity=0.5)
            self.assertEqual(["all", "lid"], [r["name"] for r in camera.regions])
            self.assertEqual(1.0, camera.measurement["emissivity"])


# ---- Several cameras at once -----------------------------------------------------------------


class SeveralCameras(unittest.TestCase):
    def test_two_simulated_cameras_give_their_own_frames_and_close_alone(self):
        status, out, err = run_python(
            """
            import sys, threading, quillet
            a = quillet.open(camera="sim:0")
            b = quillet.open(camera="sim:1")
            try:
                quillet.open(camera="sim:1")
                sys.exit("sim:1 opened twice")
            except quillet.BusyError as e:
                print("busy:", e, file=sys.stderr)
            print(sorted((d.path, d.open_in_process) for d in quillet.devices("sim")), file=sys.stderr)
            offsets = {"a": set(), "b": set()}

            def take(name, camera):
                for n, f in zip(range(15), camera.frames(timeout=10)):
                    v = int(f.raw[0, 0])
                    assert (f.raw == v).all(), "a torn frame"
                    offsets[name].add(v - (f.sequence - 1) % 1000)

            threads = [threading.Thread(target=take, args=item) for item in (("a", a), ("b", b))]
            for t in threads: t.start()
            for t in threads: t.join(60)
            print("offsets", len(offsets["a"]), len(offsets["b"]), offsets["a"] == offsets["b"], file=sys.stderr)
            a.close()
            before = b.read(timeout=10).sequence
            later = b.read(timeout=10).sequence
            print("after close", a.status().ended_by, b.status().running, later > before, file=sys.stderr)
            c = quillet.open(camera="sim:0")
            print("reopened", c.read(timeout=10).sequence >= 1, file=sys.stderr)
            c.close(); b.close()
            """,
            env={"QUILLET_SIM_DEVICES": "0bda:3901,0bda:3901", "QUILLET_SIM_SCENE": "pattern"},
        )
        self.assertEqual(0, status, err)
        self.assertIn("busy: the camera sim:1 is open in this process already", err)
        self.assertIn("[('sim:0', True), ('sim:1', True)]", err)
        self.assertIn("offsets 1 1 False", err)  # each camera its own pattern, none the other's
        self.assertIn("after close stopped True True", err)
        self.assertIn("reopened True", err)
        self.assertEqual("", out)

    def test_room_scenes_of_two_cameras_differ(self):
        status, out, err = run_python(
            """
            import sys, numpy as np, quillet
            with quillet.open(camera="sim:0") as a, quillet.open(camera="sim:1") as b:
                fa, fb = a.read(timeout=10), b.read(timeout=10)
                print("differ", not np.array_equal(fa.raw, fb.raw), file=sys.stderr)
            """,
            env={"QUILLET_SIM_DEVICES": "0bda:3901,0bda:3901"},
        )
        self.assertEqual(0, status, err)
        self.assertIn("differ True", err)


# ---- In interpreters of their own ------------------------------------------------------------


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

    def test_a_failed_start_names_the_camera_librarys_code_and_reason(self):
        status, out, err = run_python(
            """
            import quillet, sys
            for default in (False, True):
                try:
                    quillet.open(camera="sim", default_camera=default)
                except quillet.CameraError as e:
                    print("refused:", e.start_error, e.reason, "|", e, file=sys.stderr)
            """,
            env={"QUILLET_SIM_FAULTS": "open=-5"},
        )
        self.assertEqual(0, status, err)
        # The default camera's status keeps the failed start's code.
        self.assertIn("refused: -5 the device failed a request | the camera did not start: the camera could not be "
                      "found, opened or started (the camera library's code -5: the device failed a request)", err)
        # A camera of its own leaves no status behind: its message names it and where to look.
        self.assertIn("refused: 0  | the camera sim did not start: the camera could not be found, opened or "
                      "started (the camera library's lines on standard error say why)", err)
        self.assertEqual("", out)

    def test_a_host_that_simply_ends_while_cameras_run_ends_cleanly(self):
        status, out, err = run_python(
            """
            import quillet
            quillet.open(camera="sim").read()
            quillet.open(camera="sim:1").read()
            quillet.open(camera="sim:2", default_camera=True).read()
            """,
            env={"QUILLET_SIM_DEVICES": "0bda:3901,0bda:3901,0bda:3901"},
        )
        self.assertEqual(0, status, err)
        self.assertEqual("", out)

    def test_the_example_prints_the_hottest_and_coldest_spots(self):
        example = os.path.join(SOURCE, "python", "example.py")
        status, out, err = run_python(None, args=[example, "--camera", "sim", "--frames", "2", "--every", "0",
                                                  "--emissivity", "0.9"])
        self.assertEqual(0, status, err)
        lines = out.splitlines()
        self.assertEqual(2, len(lines), out)
        for line in lines:
            found = re.fullmatch(r"example: frame \d+: hottest (\S+) C at x (\d+), y (\d+) \(picture colour #[0-9a-f]{6}\), "
                                 r"coldest (\S+) C at x (\d+), y (\d+)", line)
            self.assertIsNotNone(found, line)
            hottest, hx, hy, coldest, cx, cy = (float(v) for v in found.groups())
            self.assertGreater(hottest, coldest)
            self.assertTrue(max(hx, cx) <= 255 and max(hy, cy) <= 191, line)
        status, out, err = run_python(None, args=[example, "--camera", "sim", "--emissivity", "0"])
        self.assertEqual((1, "example: emissivity must be from 0.01 to 1, not 0\n"), (status, err))

    def test_devices_command(self):
        status, out, err = run_python(None, args=["-m", "quillet", "devices", "--camera", "sim"],
                                      env={"QUILLET_SIM_DEVICES": "1234:0001,0bda:3901"})
        self.assertEqual(0, status, err)
        lines = out.splitlines()
        self.assertEqual("2 devices", lines[0])
        self.assertIn("device 1: 0bda:3901 Thermal Camera 256x192 (sim:1)", lines)
        self.assertIn("  mode 2: 256x384@25", lines)  # numbered from 0, as the devices are
        self.assertEqual("capture opens: device 1", lines[-1])
        status, out, err = run_python(None, args=["-m", "quillet", "devices", "--camera", "sim"],
                                      env={"QUILLET_SIM_DEVICES": "1234:0001"})
        self.assertEqual(1, status, err)
        self.assertEqual("capture opens: nothing", out.splitlines()[-1])


class DefaultCamera(unittest.TestCase):
    def test_flags_open_the_default_camera_beside_handles(self):
        status, out, err = run_python(
            """
            import quillet, sys
            with quillet.open(camera="sim", flags=quillet.PRINT) as default:
                with quillet.open(camera="sim:1") as other:
                    print("frames", default.read(timeout=10).sequence >= 1, other.read(timeout=10).sequence >= 1,
                          file=sys.stderr)
                try:
                    quillet.open(camera="sim-fast", default_camera=True)
                except quillet.BusyError as e:
                    print("busy:", e, file=sys.stderr)
            """,
            env={"QUILLET_SIM_DEVICES": "0bda:3901,0bda:3901"},
        )
        self.assertEqual(0, status, err)
        self.assertIn("frames True True", err)
        self.assertIn("busy: a capture of the default camera runs already", err)
        self.assertIn("fps=25\n", out)  # the default camera's diagnostic lines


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
                quillet.open(camera="sim", default_camera=True)
            except quillet.BusyError:
                print("busy", file=sys.stderr)
            """
        )
        self.assertEqual(0, status, err)
        self.assertIn("busy", err)
        self.assertTrue(out.startswith("quillet %s\n" % quillet.__version__), out[:200])

    def test_the_classic_camera_closes_once_and_never_a_newer_capture(self):
        status, out, err = run_python(
            """
            import quillet, sys
            with quillet.open_classic(camera="sim") as classic:
                classic.read(timeout=10)
            print("after with:", classic.status().running, file=sys.stderr)
            for call in (lambda: classic.read(timeout=1), quillet.open_classic):
                try:
                    call()
                except quillet.EndedError as e:
                    print("ended:", e, file=sys.stderr)
            with quillet.open(camera="sim", default_camera=True) as newer:
                classic.close()
                print("newer runs:", newer.read(timeout=10).sequence >= 1, newer.status().running, file=sys.stderr)
            """
        )
        self.assertEqual(0, status, err)
        self.assertIn("after with: False", err)
        self.assertEqual(2, len(re.findall(r"^ended: ", err, re.M)), err)
        self.assertIn("Init starts once a process", err)
        self.assertIn("newer runs: True True", err)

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
            import math, quillet, sys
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


class Reconnect(unittest.TestCase):
    def test_frames_go_on_through_an_unplug_and_the_watcher_sees_it_go_and_come(self):
        # frames() waits through the 1.5 s the simulated cable is out, with a short read time-out
        # of its own; the numbers go on; status tells of the return; wait_devices saw two changes.
        status, out, err = run_python(
            """
            import threading, quillet
            first = quillet.wait_devices(0, camera="sim")
            assert [(d.path, d.port) for d in first] == [("sim:0", "")], first
            changes = []
            stop = threading.Event()
            ready = threading.Event()
            def watch():
                # A thread's first call returns at once: the listing from which changes count.
                changes.append([d.path for d in quillet.wait_devices(None, camera="sim")])
                ready.set()
                while not stop.is_set():
                    found = quillet.wait_devices(0.1, camera="sim")
                    if found is not None:
                        changes.append([d.path for d in found])
            watcher = threading.Thread(target=watch)
            watcher.start()
            ready.wait()
            numbers = []
            away = []
            with quillet.open("sim-fast", reconnect=True) as camera:
                for frame in camera.frames(timeout=0.2):
                    numbers.append(frame.sequence)
                    s = camera.status()
                    if not s.connected:
                        away.append(s)
                    if frame.sequence >= 40:
                        break
                s = camera.status()
            stop.set()
            watcher.join()
            print(numbers[0], numbers[-1], all(b > a for a, b in zip(numbers, numbers[1:])))
            print(s.running, s.connected, s.reconnects, s.end_reason, s.lost_time is not None)
            print(changes)
            """,
            env={"QUILLET_SIM_FAULTS": "unplug=20:1500"},
        )
        self.assertEqual(0, status, err)
        lines = out.splitlines()
        first, last, rising = lines[0].split()
        # sim-fast does not wait for its host: the frame read last is the first from 40 on
        self.assertGreaterEqual(int(last), 40, out)
        self.assertEqual("True", rising, out)
        self.assertEqual("True True 1 0 True", lines[1])
        self.assertEqual("[['sim:0'], [], ['sim:0']]", lines[2])

    def test_without_reconnect_an_unplug_ends_the_frames(self):
        status, out, err = run_python(
            """
            import quillet
            with quillet.open("sim-fast") as camera:
                last = 0
                for frame in camera.frames(timeout=5):
                    last = frame.sequence
                s = camera.status()
            print(last, s.running, s.connected, s.ended_by, s.lost_time)
            """,
            env={"QUILLET_SIM_FAULTS": "unplug=20:1500"},
        )
        self.assertEqual(0, status, err)
        self.assertEqual("19 False False fetch failures None", out.strip())

    def test_refusals(self):
        for kwargs in (dict(reconnect=True, default_camera=True), dict(reconnect=True, flags=quillet.PRINT),
                       dict(reconnect=1)):
            with self.assertRaises(quillet.ArgumentError, msg=str(kwargs)):
                quillet.open("sim-fast", **kwargs)
        for timeout in (-1, float("nan"), "1"):
            with self.assertRaises(quillet.ArgumentError, msg=repr(timeout)):
                quillet.wait_devices(timeout)
        with self.assertRaises(quillet.CameraError):
            quillet.wait_devices(0, camera="nonsense")
        with self.assertRaises(quillet.CameraError) as refused:
            quillet.open("usb:", reconnect=True)
        self.assertIn("did not start", str(refused.exception))


class LibraryLookup(unittest.TestCase):
    def test_order(self):
        # A copy of the package in a tree of its own, with a library beside it and one in that
        # tree's build folder: the order does not depend on where this test was built.
        with tempfile.TemporaryDirectory() as top:
            package = os.path.join(top, "python", "quillet")
            shutil.copytree(os.path.dirname(quillet.__file__), package,
                            ignore=shutil.ignore_patterns("__pycache__", "*.so", "*.dll"))
            beside = os.path.join(package, "libquillet.so")
            built = os.path.join(top, "build", "default", "src", "libquillet.so")
            os.makedirs(os.path.dirname(built))
            for path in (beside, built):
                open(path, "w").close()
            code = """
                import os, quillet
                print(quillet.__file__)
                print("\\n".join(quillet.library_candidates()))
                """
            status, out, err = run_python(code, env={"PYTHONPATH": os.path.join(top, "python"),
                                                     "QUILLET_LIBRARY": ""})
            self.assertEqual(0, status, err)
            lines = out.splitlines()
            self.assertEqual(os.path.join(package, "__init__.py"), lines[0])
            self.assertEqual([beside, built], lines[1:3])
            self.assertEqual(["libquillet.so.0", "libquillet.so"], lines[-2:])
            os.remove(beside)
            status, out, err = run_python(code, env={"PYTHONPATH": os.path.join(top, "python"),
                                                     "QUILLET_LIBRARY": "/some/where/libquillet.so"})
            self.assertEqual(0, status, err)
            self.assertEqual(["/some/where/libquillet.so"], out.splitlines()[1:])


class Install(unittest.TestCase):
    def test_the_readmes_virtual_environment_lines_install_and_run(self):
        build = os.environ.get("QUILLET_BUILD_DIR")
        cmake = os.environ.get("QUILLET_CMAKE", "cmake")
        if not build:
            self.skipTest("QUILLET_BUILD_DIR is not set")
        if os.environ.get("LD_PRELOAD"):
            self.skipTest("a sanitized library is not installed for hosts")
        if EMULATOR:
            self.skipTest("under emulation: the guide's lines run this machine's own python3, "
                          "which cannot load a library of the emulated processor")
        with open(os.path.join(SOURCE, "docs", "python.md"), encoding="utf-8") as f:
            readme = f.read()
        # The indented block that makes the environment, word for word.
        block = re.search(r"\n((?:    .*\n)*    \S*python3 -m venv .*\n(?:    .*\n)*)", readme)
        self.assertIsNotNone(block, "docs/python.md has no venv lines")
        lines = [line.strip() for line in block.group(1).splitlines() if line.strip()]
        self.assertTrue(any("pip install" in line for line in lines), lines)
        with tempfile.TemporaryDirectory() as work:
            prefix = os.path.join(work, "prefix")
            done = subprocess.run([cmake, "--install", build, "--prefix", prefix], capture_output=True, text=True,
                                  timeout=120)
            self.assertEqual(0, done.returncode, done.stderr)
            env = dict(os.environ)
            for name in ("QUILLET_LIBRARY", "PYTHONPATH", "PYTHONHOME", "VIRTUAL_ENV"):
                env.pop(name, None)
            for line in lines:
                done = subprocess.run(line.replace("PREFIX", prefix), shell=True, cwd=work, env=env,
                                      capture_output=True, text=True, timeout=240)
                self.assertEqual(0, done.returncode, "%s\n%s%s" % (line, done.stdout, done.stderr))
            self.assertRegex(done.stdout, r"frame \d+: min -?\d+\.\d\d C, max \d+\.\d\d C")
            done = subprocess.run([os.path.join(work, "venv", "bin", "python"), "-c",
                                   "import quillet; print(quillet.__version__, quillet.library_path() or '')"],
                                  cwd=work, env=env, capture_output=True, text=True, timeout=60)
            self.assertEqual(quillet.__version__, done.stdout.split()[0], done.stderr)


if __name__ == "__main__":
    unittest.main()
