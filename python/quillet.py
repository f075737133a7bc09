"""quillet for Python: the newest frame of the thermal camera as numpy arrays.

    import quillet
    camera = quillet.open()          # loads libquillet and starts capture
    frame = camera.read()            # waits (5 s at most) for a frame
    frame.picture                    # (256, 192, 3) uint8, blue-green-red
    frame.celsius                    # (192, 256) float64, degrees Celsius
    frame.raw                        # (192, 256) uint16, 1/16 kelvin

The picture is the camera picture pseudo-coloured and turned right: picture pixel (r, c) shows
camera pixel (191 - c, r) of the temperature frames. Capture runs once a process, so open()
starts it once; later calls hand back the same camera. Uses ctypes and numpy only.
"""

import ctypes
import os
import threading
import time
from collections import namedtuple

import numpy as np

CAMERA_ROWS = 192
CAMERA_COLUMNS = 256
PICTURE_ROWS = CAMERA_COLUMNS
PICTURE_COLUMNS = CAMERA_ROWS

# What the temperature buffer holds before ExpData: 4095 degrees Celsius everywhere, which no
# frame does, so an unchanged buffer means there was no frame to give.
_SENTINEL = 0xFFFF

Frame = namedtuple("Frame", ["picture", "celsius", "raw"])
Frame.__doc__ = "One exported frame: picture (256, 192, 3) uint8 BGR, celsius and raw (192, 256)."


class QuilletError(RuntimeError):
    """The library cannot be loaded or used."""


class NoFrameError(QuilletError):
    """No frame came within the time allowed: capture has not started, failed, or ended."""


def raw_to_celsius(raw):
    """Degrees Celsius of raw values (1/16 kelvin): value / 16 - 273.15."""
    return np.asarray(raw, dtype=np.float64) / 16.0 - 273.15


def camera_to_picture(row, column):
    """The picture position (row, column) that shows camera pixel (row, column)."""
    return column, CAMERA_ROWS - 1 - row


def _library_file_name():
    return "quillet.dll" if os.name == "nt" else "libquillet.so"


def _find_library():
    """QUILLET_LIBRARY, else the build tree beside this folder, else the system's search."""
    from_env = os.environ.get("QUILLET_LIBRARY")
    if from_env:
        return from_env
    here = os.path.dirname(os.path.abspath(__file__))
    name = _library_file_name()
    for candidate in (
        os.path.join(here, name),
        os.path.join(here, "..", "build", "default", "src", name),
    ):
        if os.path.exists(candidate):
            return os.path.normpath(candidate)
    return name  # left to the dynamic loader's own search


class Camera:
    """A started capture. Made by open(); read() may be called from any thread."""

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
            return Frame(self._picture.copy(), raw_to_celsius(raw), raw)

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


_opened = None
_opened_lock = threading.Lock()


def open(path=None, camera=None):
    """Loads libquillet (path, else found as _find_library says) and calls Init once.

    camera, when given, sets QUILLET_CAMERA ("auto", "sim" or "sim-fast") before capture
    starts. Raises QuilletError when the library cannot be loaded or another one is open.
    """
    global _opened
    if camera is not None:
        if camera not in ("auto", "sim", "sim-fast"):
            raise QuilletError("camera must be auto, sim or sim-fast, not %r" % (camera,))
    with _opened_lock:
        wanted = path if path is not None else _find_library()
        if _opened is not None:
            if os.path.realpath(wanted) != os.path.realpath(_opened.path):
                raise QuilletError(
                    "capture already runs from %s; a process runs one capture" % _opened.path
                )
            return _opened
        try:
            library = ctypes.CDLL(wanted)
            init = library.Init
            exp_data = library.ExpData
        except (OSError, AttributeError) as error:
            raise QuilletError("cannot load %s: %s" % (wanted, error)) from None
        init.argtypes = []
        init.restype = None
        exp_data.argtypes = [ctypes.POINTER(ctypes.c_void_p), ctypes.POINTER(ctypes.c_void_p)]
        exp_data.restype = None
        if camera is not None:
            os.environ["QUILLET_CAMERA"] = camera
        init()
        _opened = Camera(library, wanted)
        return _opened
