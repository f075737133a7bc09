"""quillet for Python: numbered frames of the thermal camera as numpy arrays.

    import quillet
    with quillet.open(camera="sim") as camera:    # starts capture; stops it at the end
        for frame in camera.frames():              # each new frame once, until capture ends
            frame.sequence                          # 1, 2, 3, ... (a gap: frames missed)
            frame.time                              # seconds, the monotonic clock of the fetch
            frame.picture                           # (256, 192, 3) uint8, blue-green-red
            frame.celsius                           # (192, 256) float64, degrees Celsius
            frame.raw                               # (192, 256) uint16, 1/16 kelvin
            break
        camera.status()                             # why capture ended, if it has

The picture is the camera picture pseudo-coloured and turned right: picture pixel (r, c) shows
camera pixel (191 - c, r) of the temperature frames. frame.time is on the clock of
time.monotonic() on Linux (CLOCK_MONOTONIC).

One capture runs in a process at a time; after close() another may be opened. By default the
library reads nothing from standard input and writes nothing to standard output. The classic
interface (Init, then the newest frame whenever asked) is open_classic(). Uses ctypes and numpy.
"""

import atexit
import ctypes
import ctypes.util
import os
import threading
import time
from collections import namedtuple

import numpy as np

CAMERA_ROWS = 192
CAMERA_COLUMNS = 256
PICTURE_ROWS = CAMERA_COLUMNS
PICTURE_COLUMNS = CAMERA_ROWS

BGR_BYTES = 147456
TEMPERATURE_BYTES = 98304

# Result codes of include/quillet.h.
OK = 0
E_TIMEOUT = -1
E_ENDED = -2
E_NOT_STARTED = -3
E_BUSY = -4
E_ARGUMENT = -5
E_CAMERA = -6

# Flags of a start.
CONSOLE = 1
PRINT = 2
VERSION_FILE = 4

END_REASONS = {
    0: "not ended",
    1: "frame budget",
    2: "fetch failures",
    3: "stopped",
    4: "start failed",
}

# What the temperature buffer holds before ExpData (classic reading): 4095 degrees Celsius
# everywhere, which no frame does, so an unchanged buffer means there was no frame to give.
_SENTINEL = 0xFFFF

Frame = namedtuple("Frame", ["sequence", "time", "picture", "celsius", "raw"])
Frame.__doc__ = (
    "One frame: sequence (1 for the first after the start), time (seconds, monotonic clock), "
    "picture (256, 192, 3) uint8 BGR, celsius and raw (192, 256)."
)

ClassicFrame = namedtuple("ClassicFrame", ["picture", "celsius", "raw"])
ClassicFrame.__doc__ = "One frame of ExpData: picture (256, 192, 3) uint8 BGR, celsius and raw (192, 256)."

Status = namedtuple(
    "Status", ["running", "frames", "failed_fetches", "end_reason", "ended_by", "start_error"]
)
Status.__doc__ = (
    "Where capture is: running (bool), frames cut since the start, failed fetches, end_reason "
    "(0-4) and its text ended_by, start_error (the camera library's code of a failed start)."
)

Device = namedtuple("Device", ["vendor_id", "product_id", "name", "modes", "modes_error", "capture_opens"])
Device.__doc__ = (
    "One camera: USB ids, name, modes as (width, height, fps), modes_error (the camera "
    "library's code when they could not be read, else 0), capture_opens (the one a start opens)."
)


class QuilletError(RuntimeError):
    """The library cannot be loaded or used."""


class CameraError(QuilletError):
    """The camera could not be found, opened or started; start_error holds the library's code."""

    def __init__(self, message, start_error=0):
        super().__init__(message)
        self.start_error = start_error


class BusyError(QuilletError):
    """A capture runs already in this process."""


class NoFrameError(QuilletError):
    """No frame came within the time allowed."""


class EndedError(NoFrameError):
    """Capture has ended: status() says why."""


def raw_to_celsius(raw):
    """Degrees Celsius of raw values (1/16 kelvin): value / 16 - 273.15."""
    return np.asarray(raw, dtype=np.float64) / 16.0 - 273.15


def camera_to_picture(row, column):
    """The picture position (row, column) that shows camera pixel (row, column)."""
    return column, CAMERA_ROWS - 1 - row


# ---- The library -----------------------------------------------------------------------------


class _Options(ctypes.Structure):
    _fields_ = [
        ("size", ctypes.c_uint32),
        ("camera", ctypes.c_char_p),
        ("frame_budget", ctypes.c_uint32),
        ("flags", ctypes.c_uint32),
    ]


class _Frame(ctypes.Structure):
    _fields_ = [
        ("size", ctypes.c_uint32),
        ("bgr_image", ctypes.c_void_p),
        ("temperature", ctypes.c_void_p),
        ("sequence", ctypes.c_uint64),
        ("timestamp_ns", ctypes.c_int64),
        ("raw", ctypes.c_void_p),
    ]


class _Status(ctypes.Structure):
    _fields_ = [
        ("size", ctypes.c_uint32),
        ("running", ctypes.c_int32),
        ("frames", ctypes.c_uint64),
        ("failed_fetches", ctypes.c_uint64),
        ("end_reason", ctypes.c_int32),
        ("start_error", ctypes.c_int32),
    ]


class _Mode(ctypes.Structure):
    _fields_ = [("width", ctypes.c_uint32), ("height", ctypes.c_uint32), ("fps", ctypes.c_int32)]


class _Device(ctypes.Structure):
    _fields_ = [
        ("size", ctypes.c_uint32),
        ("vendor_id", ctypes.c_uint16),
        ("product_id", ctypes.c_uint16),
        ("name", ctypes.c_char * 64),
        ("mode_count", ctypes.c_int32),
        ("modes", _Mode * 32),
        ("capture_opens", ctypes.c_int32),
    ]


def _library_file_name():
    return "quillet.dll" if os.name == "nt" else "libquillet.so"


def library_candidates():
    """Where the library is looked for, in order: QUILLET_LIBRARY; the file beside this package;
    the build tree, when this package runs from the source tree; the system's search."""
    from_env = os.environ.get("QUILLET_LIBRARY")
    if from_env:
        return [from_env]
    here = os.path.dirname(os.path.abspath(__file__))
    name = _library_file_name()
    found = []
    beside = os.path.join(here, name)
    if os.path.exists(beside):
        found.append(beside)
    build = os.path.normpath(os.path.join(here, "..", "..", "build", "default", "src", name))
    if os.path.exists(build):
        found.append(build)
    system = ctypes.util.find_library("quillet")
    if system:
        found.append(system)
    found += ["quillet.dll"] if os.name == "nt" else ["libquillet.so.0", "libquillet.so"]
    return found


_library = None
_library_path = None
_library_lock = threading.Lock()


def _declare(library):
    library.Init.argtypes = []
    library.Init.restype = None
    library.ExpData.argtypes = [ctypes.POINTER(ctypes.c_void_p), ctypes.POINTER(ctypes.c_void_p)]
    library.ExpData.restype = None
    library.quillet_start.argtypes = [ctypes.POINTER(_Options)]
    library.quillet_start.restype = ctypes.c_int
    library.quillet_wait_frame.argtypes = [ctypes.POINTER(_Frame), ctypes.c_uint64, ctypes.c_int32]
    library.quillet_wait_frame.restype = ctypes.c_int
    library.quillet_stop.argtypes = []
    library.quillet_stop.restype = ctypes.c_int
    library.quillet_status.argtypes = [ctypes.POINTER(_Status)]
    library.quillet_status.restype = ctypes.c_int
    library.quillet_error_text.argtypes = [ctypes.c_int]
    library.quillet_error_text.restype = ctypes.c_char_p
    library.quillet_list_devices.argtypes = [ctypes.POINTER(_Device), ctypes.c_int, ctypes.c_char_p]
    library.quillet_list_devices.restype = ctypes.c_int


def load(path=None):
    """Loads libquillet once (path, else the first of library_candidates() that loads) and
    returns it; later calls hand back the same library. Raises QuilletError."""
    global _library, _library_path
    with _library_lock:
        wanted = [path] if path is not None else library_candidates()
        if _library is not None:
            if path is not None and os.path.realpath(path) != os.path.realpath(_library_path):
                raise QuilletError("libquillet is loaded from %s already" % _library_path)
            return _library
        errors = []
        for candidate in wanted:
            try:
                library = ctypes.CDLL(candidate)
                _declare(library)
            except (OSError, AttributeError) as error:
                errors.append("cannot load %s: %s" % (candidate, error))
                continue
            _library, _library_path = library, candidate
            # A capture left running at the interpreter's end is stopped before the library's
            # and the interpreter's own teardown runs under its threads.
            atexit.register(library.quillet_stop)
            return library
        raise QuilletError("; ".join(errors))


def library_path():
    """The file the library was loaded from, or None before load()."""
    return _library_path


def error_text(code):
    """The library's text for a result code."""
    return load().quillet_error_text(code).decode("utf-8", "replace")


def _camera_bytes(camera):
    if camera is None:
        return None
    if not isinstance(camera, str) or not camera:
        raise QuilletError("camera must be a non-empty string such as auto, sim or sim-fast, not %r" % (camera,))
    return camera.encode("utf-8")


# ---- The host interface ----------------------------------------------------------------------


class Camera:
    """A started capture, made by open(). read() and frames() hand out each frame once, newest
    first, and may be called from any thread; status() and close() from any thread at any time."""

    def __init__(self, library, camera, frames, flags):
        self._library = library
        self._lock = threading.Lock()
        self._last = 0
        self._closed = False
        options = _Options(ctypes.sizeof(_Options), _camera_bytes(camera), frames, flags)
        code = library.quillet_start(ctypes.byref(options))
        if code == E_CAMERA:
            status = self.status()
            raise CameraError(
                "the camera did not start: %s (the camera library's code %d)"
                % (error_text(code), status.start_error),
                status.start_error,
            )
        if code == E_BUSY:
            raise BusyError("a capture runs already in this process: close it first")
        if code != OK:
            raise QuilletError("quillet_start: %s" % error_text(code))

    def read(self, timeout=5.0):
        """The next frame after the last one this camera handed out. Waits at most timeout
        seconds (None: without limit); raises NoFrameError when none came, EndedError once
        capture has ended."""
        if timeout is None:
            timeout_ms = -1
        else:
            timeout_ms = max(0, min(int(timeout * 1000), 2**31 - 1))
        picture = np.empty((PICTURE_ROWS, PICTURE_COLUMNS, 3), dtype=np.uint8)
        raw = np.empty((CAMERA_ROWS, CAMERA_COLUMNS), dtype=np.uint16)
        record = _Frame(ctypes.sizeof(_Frame), picture.ctypes.data, raw.ctypes.data, 0, 0, None)
        # One reader at a time, so that no two get the same frame; close() does not need the lock.
        with self._lock:
            code = self._library.quillet_wait_frame(ctypes.byref(record), self._last, timeout_ms)
            if code == OK:
                self._last = record.sequence
        if code == E_TIMEOUT:
            raise NoFrameError("no frame from the camera within %g s" % timeout)
        if code in (E_ENDED, E_NOT_STARTED):
            raise EndedError("capture has ended (%s)" % self.status().ended_by)
        if code != OK:
            raise QuilletError("quillet_wait_frame: %s" % error_text(code))
        return Frame(record.sequence, record.timestamp_ns / 1e9, picture, raw_to_celsius(raw), raw)

    def frames(self, timeout=5.0):
        """Yields each new frame once until capture ends; raises NoFrameError when none came
        within timeout seconds."""
        while True:
            try:
                yield self.read(timeout)
            except EndedError:
                return

    def status(self):
        """Where capture is, as a Status."""
        record = _Status(ctypes.sizeof(_Status))
        self._library.quillet_status(ctypes.byref(record))
        return Status(
            bool(record.running),
            record.frames,
            record.failed_fetches,
            record.end_reason,
            END_REASONS.get(record.end_reason, "unknown"),
            record.start_error,
        )

    def close(self):
        """Stops capture; returns once the library's threads have left. Any number of times."""
        self._closed = True
        self._library.quillet_stop()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


def open(camera=None, frames=0, *, library=None, flags=0):
    """Starts capture and returns its Camera once the stream runs.

    camera: "auto", "sim", "sim-fast", ... (None: QUILLET_CAMERA, else auto); frames: the frame
    budget, 0 until close(); library: the path of libquillet (else found as library_candidates()
    says); flags: CONSOLE, PRINT and VERSION_FILE, 0 for none. Raises CameraError when the camera
    could not be started, BusyError while another capture runs, QuilletError otherwise.
    """
    if not isinstance(frames, int) or frames < 0 or frames > 2**32 - 1:
        raise QuilletError("frames must be a whole number from 0 to 4294967295, not %r" % (frames,))
    if not isinstance(flags, int) or flags & ~(CONSOLE | PRINT | VERSION_FILE):
        raise QuilletError("flags must combine CONSOLE, PRINT and VERSION_FILE, not %r" % (flags,))
    _camera_bytes(camera)  # a bad camera is refused before the library loads
    return Camera(load(library), camera, frames, flags)


def devices(camera=None, *, library=None):
    """The cameras found (camera as in open()), as Device records. Raises BusyError while a
    capture runs, CameraError when listing failed."""
    lib = load(library)
    camera_bytes = _camera_bytes(camera)
    capacity = 64
    records = (_Device * capacity)()
    records[0].size = ctypes.sizeof(_Device)
    count = lib.quillet_list_devices(records, capacity, camera_bytes)
    if count == E_BUSY:
        raise BusyError("a capture runs: the camera library is in use")
    if count < 0:
        raise CameraError("listing the cameras failed: %s" % error_text(count))
    found = []
    for d in records[: min(count, capacity)]:
        modes = [(m.width, m.height, m.fps) for m in d.modes[: max(0, d.mode_count)]]
        found.append(
            Device(
                d.vendor_id,
                d.product_id,
                d.name.decode("utf-8", "replace"),
                modes,
                d.mode_count if d.mode_count < 0 else 0,
                bool(d.capture_opens),
            )
        )
    return found


# ---- The classic interface -------------------------------------------------------------------


class ClassicCamera:
    """The capture of Init, read through ExpData: the newest frame whenever asked."""

    def __init__(self, library, path):
        self._library = library
        self.path = path
        self._lock = threading.Lock()
        self._picture = np.zeros((PICTURE_ROWS, PICTURE_COLUMNS, 3), dtype=np.uint8)
        self._raw = np.zeros((CAMERA_ROWS, CAMERA_COLUMNS), dtype=np.uint16)
        self._picture_ptr = ctypes.c_void_p(self._picture.ctypes.data)
        self._raw_ptr = ctypes.c_void_p(self._raw.ctypes.data)

    def try_read(self):
        """The newest frame, or None when the library has none to give."""
        with self._lock:
            self._raw.fill(_SENTINEL)
            self._library.ExpData(ctypes.byref(self._picture_ptr), ctypes.byref(self._raw_ptr))
            if np.all(self._raw == _SENTINEL):
                return None
            raw = self._raw.copy()
            return ClassicFrame(self._picture.copy(), raw_to_celsius(raw), raw)

    def read(self, timeout=5.0):
        """The newest frame; waits at most timeout seconds for one, then raises NoFrameError."""
        deadline = time.monotonic() + timeout
        while True:
            frame = self.try_read()
            if frame is not None:
                return frame
            if time.monotonic() >= deadline:
                raise NoFrameError(
                    "no frame from the camera within %g s (the library's lines on standard "
                    "output say why)" % timeout
                )
            time.sleep(0.01)


_classic = None


def open_classic(path=None, camera=None):
    """Loads libquillet (path, else found as library_candidates() says) and calls Init once: a
    capture of 100 seconds with the library's console, lines and version file.

    camera, when given, sets QUILLET_CAMERA ("auto", "sim" or "sim-fast") before capture
    starts. Later calls hand back the same camera. Raises QuilletError when the library cannot
    be loaded or another one is open.
    """
    global _classic
    if camera is not None and camera not in ("auto", "sim", "sim-fast"):
        raise QuilletError("camera must be auto, sim or sim-fast, not %r" % (camera,))
    library = load(path)
    with _library_lock:
        if _classic is None:
            if camera is not None:
                os.environ["QUILLET_CAMERA"] = camera
            library.Init()
            _classic = ClassicCamera(library, _library_path)
        return _classic
