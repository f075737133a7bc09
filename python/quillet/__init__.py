"""quillet for Python: numbered frames of the thermal camera as numpy arrays.

    import quillet
    with quillet.open(camera="sim") as camera:    # starts the camera; stops it at the end
        for frame in camera.frames():              # each new frame once, until capture ends
            frame.sequence                          # 1, 2, 3, ... for this camera
            frame.missed                            # frames cut since the last one handed out
            frame.time                              # seconds, the monotonic clock of the fetch
            frame.picture                           # (256, 192, 3) uint8, blue-green-red
            frame.view()                            # (192, 256, 3): laid out as celsius
            frame.celsius                           # (192, 256) float32, object temperatures, C
            frame.raw                               # (192, 256) uint16, 1/16 kelvin
            frame.regions                           # the results of the regions set
            break
        camera.status()                             # why capture ended, if it has

A camera opened with reconnect=True outlives its device: unplugged, it waits for the same camera
to come back (its frames() iteration waits too, and status() says connected=False meanwhile).
quillet.wait_devices(timeout) returns the cameras found as soon as they change.

The picture is the camera picture pseudo-coloured and turned right: picture pixel (r, c) shows
camera pixel (191 - c, r) of the temperature frames. Positions of temperatures and regions are
the temperature frame's own: column x 0-255, row y 0-191. frame.view(rotate=0, mirror=False,
flip=False) gives the picture laid out as the temperatures (256 wide, 192 high, as quillet
capture writes it), turned and mirrored as asked. frame.time is on the clock of
time.monotonic() on Linux (CLOCK_MONOTONIC).

Every open() gives a camera of its own (its own threads, buffers and frame numbers); any number
run at once, each on another device ("sim:0", "sim:1", "v4l2:/dev/video2", ...). The default
camera of the library (the one of Init and ExpData) is opened with default_camera=True, or by
flags; the classic interface (Init, then the newest frame whenever asked) is open_classic().

Measurement: open(measurement=dict(emissivity=0.95, distance_m=3), regions=[dict(name="pipe",
kind="box", x0=10, y0=20, x1=40, y1=60, above_c=80)]); later camera.set_measurement(**kw) and
camera.set_regions([...]). Keys are the library's field names. Uses ctypes and numpy.
"""

import atexit
import ctypes
import ctypes.util
import math
import numbers
import os
import re
import threading
import time
from collections import namedtuple

import numpy as np

__version__ = "0.4.0"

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

# Flags of a start (the default camera's only).
CONSOLE = 1
PRINT = 2
VERSION_FILE = 4
# A camera of its own only (open(reconnect=True)): a lost device is waited for, not an end.
RECONNECT = 8

END_REASONS = {
    0: "not ended",
    1: "frame budget",
    2: "fetch failures",
    3: "stopped",
    4: "start failed",
    5: "source ended",
}

# The camera library's codes (a failed start's start_error) and what each means.
CAMERA_LIBRARY_REASONS = {
    -1: "a null pointer or a value the call cannot take",
    -2: "a QUILLET_* setting is malformed (standard error names it)",
    -3: "no such device, or it vanished",
    -4: "called in the wrong state",
    -5: "the device failed a request",
    -6: "no frame within the time-out",
    -7: "permission denied opening the device",
    -8: "not supported by this camera",
    -9: "the device is open in this process already",
    -10: "the source has no more frames",
}

MAX_REGIONS = 32
REGION_KINDS = {"spot": 0, "box": 1, "line": 2, "mask": 3}
ALARM_NONE = 0
ALARM_ABOVE = 1
ALARM_BELOW = -1
ALARM_WARNING = 2
ALARM_RISING = 3
# Which statistic a region's thresholds apply to (its "value").
REGION_VALUES = {"default": 0, "max": 1, "min": 2, "mean": 3}
_WARN_ABOVE = 1
_WARN_BELOW = 2
# The words of the alarm states, as every text of quillet writes them (a RegionResult's state).
ALARM_CLEAR = ALARM_NONE
ALARM_STATES = {ALARM_NONE: "clear", ALARM_ABOVE: "above", ALARM_BELOW: "below",
                ALARM_WARNING: "warning", ALARM_RISING: "rising"}

# The turns of a picture (Frame.view): degrees clockwise.
ROTATIONS = (0, 90, 180, 270)

# What the temperature buffer holds before ExpData (classic reading): 4095 degrees Celsius
# everywhere, which no frame does, so an unchanged buffer means there was no frame to give.
_SENTINEL = 0xFFFF

def _picture_view(picture, rotate, mirror, flip):
    """picture (the library's, turned right) laid out as the temperatures, then turned rotate
    degrees clockwise, mirrored (left and right swapped), flipped (top and bottom swapped)."""
    if isinstance(rotate, bool) or not isinstance(rotate, numbers.Integral) or rotate not in ROTATIONS:
        raise ArgumentError("rotate must be 0, 90, 180 or 270 (degrees clockwise), not %r" % (rotate,))
    for name, value in (("mirror", mirror), ("flip", flip)):
        if not isinstance(value, (bool, np.bool_)):
            raise ArgumentError("%s must be True or False, not %r" % (name, value))
    # A quarter turn back undoes the library's turn right; each clockwise quarter is one more.
    view = np.rot90(picture, 1 - int(rotate) // 90)
    if mirror:
        view = view[:, ::-1]
    if flip:
        view = view[::-1]
    return np.ascontiguousarray(view)


class Frame(namedtuple("Frame", ["sequence", "time", "picture", "celsius", "raw", "missed", "regions"])):
    """One frame: sequence (1 for the first after the start), time (seconds, monotonic clock),
    picture (256, 192, 3) uint8 BGR, celsius (192, 256) float32 object temperatures (NaN where a
    pixel has none), raw (192, 256) uint16, missed (frames cut between the one handed out before
    and this one), regions (a list of RegionResult, in the order the regions were set)."""

    __slots__ = ()

    def view(self, rotate=0, mirror=False, flip=False):
        """The picture laid out as the temperatures: (192, 256, 3) uint8 BGR, view()[y, x] showing
        celsius[y, x] (256 wide, 192 high, as quillet capture writes it); then turned rotate
        degrees clockwise (90 gives the picture as the library hands it out, 192 wide), mirrored
        (left and right swapped) and flipped (top and bottom swapped), in that order, as quillet
        capture's --rotate, --mirror and --flip. A new array; the frame is left as it is."""
        return _picture_view(self.picture, rotate, mirror, flip)


class RegionResult(
    namedtuple("RegionResult", ["name", "min_c", "max_c", "mean_c", "min_x", "min_y", "max_x", "max_y", "alarm",
                      "previous_alarm", "value_c", "threshold_c", "changed_sequence"])
):
    """A region's result in one frame: name; min_c, max_c, mean_c (object temperatures, NaN when
    no pixel has one, and for a mask); where the minimum (min_x, min_y) and the maximum (max_x,
    max_y) are, in temperature-frame coordinates (-1 when none); alarm after this frame:
    ALARM_NONE 0, ALARM_ABOVE 1, ALARM_BELOW -1, ALARM_WARNING 2, ALARM_RISING 3, and state, the
    same as a word: "clear", "above", "below", "warning", "rising"; previous_alarm, the state
    before the last change; value_c and threshold_c, what the state's rule compared on this frame
    and its threshold as this frame was measured with it (for a clear state, those of the rule it
    cleared from; for rising the slope in K a minute); changed_sequence, the frame of the last
    change (this frame's sequence on the frame of a change; 0 never)."""

    __slots__ = ()

    @property
    def state(self):
        """The alarm as quillet's texts write it: "clear", "above", "below", "warning" or "rising"."""
        return ALARM_STATES.get(self.alarm, "unknown")

ClassicFrame = namedtuple("ClassicFrame", ["picture", "celsius", "raw"])
ClassicFrame.__doc__ = (
    "One frame of ExpData: picture (256, 192, 3) uint8 BGR, celsius (192, 256) float32 apparent "
    "temperatures and raw (192, 256) uint16."
)

Status = namedtuple(
    "Status",
    ["running", "frames", "failed_fetches", "end_reason", "ended_by", "start_error", "connected",
     "reconnects", "lost_time"],
)
Status.__doc__ = (
    "Where capture is: running (bool), frames cut since the start, failed fetches, end_reason "
    "(0-5) and its text ended_by, start_error (the camera library's code of a failed start), "
    "connected (bool: frames come; False while a reconnecting camera waits for its device), "
    "reconnects (how often the device came back), lost_time (seconds on frame.time's clock of "
    "the last loss, None if none)."
)

class Device(
    namedtuple(
        "Device",
        ["vendor_id", "product_id", "name", "modes", "modes_error", "capture_opens", "path", "open_in_process",
         "port"],
    )
):
    """One camera: USB ids, name, modes as (width, height, fps), modes_error (the camera
    library's code when they could not be read, else 0), capture_opens (the one a start opens),
    path (the name that opens it, such as sim:1 or v4l2:/dev/video2), open_in_process, port (the
    USB port it is on, as usb:PORT names it, such as 1-2.3; "" where the system gives none). The ids
    are numbers, shown in hexadecimal as USB ids are written (vendor_id=0x0bda)."""

    __slots__ = ()

    def __repr__(self):
        fields = []
        for name, value in zip(self._fields, self):
            if name in ("vendor_id", "product_id"):
                fields.append("%s=0x%04x" % (name, value))
            else:
                fields.append("%s=%r" % (name, value))
        return "Device(%s)" % ", ".join(fields)


class QuilletError(RuntimeError):
    """The library cannot be loaded or used."""


class ArgumentError(QuilletError, ValueError):
    """A value the package or the library does not take; the message says which and why."""


class CameraError(QuilletError):
    """The camera could not be found, opened or started: start_error holds the camera library's
    code, reason what it means."""

    def __init__(self, message, start_error=0):
        super().__init__(message)
        self.start_error = start_error
        self.reason = camera_library_reason(start_error) if start_error else ""


class BusyError(QuilletError):
    """The camera (or a capture of the default camera) runs already in this process."""


class NoFrameError(QuilletError):
    """No frame came within the time allowed."""


class EndedError(NoFrameError):
    """Capture has ended: status() says why."""


def camera_library_reason(code):
    """What a code of the camera library (a Status's start_error) means."""
    return CAMERA_LIBRARY_REASONS.get(code, "code %d" % code)


def raw_to_celsius(raw):
    """Degrees Celsius of raw values (1/16 kelvin): value / 16 - 273.15, as float32."""
    return (np.asarray(raw, dtype=np.float64) / 16.0 - 273.15).astype(np.float32)


def camera_to_picture(row, column):
    """The picture position (row, column) that shows camera pixel (row, column)."""
    return column, CAMERA_ROWS - 1 - row


# ---- The library's records -------------------------------------------------------------------


class _Options(ctypes.Structure):
    _fields_ = [
        ("size", ctypes.c_uint32),
        ("camera", ctypes.c_char_p),
        ("frame_budget", ctypes.c_uint32),
        ("flags", ctypes.c_uint32),
    ]


class _RegionResult(ctypes.Structure):
    _fields_ = [
        ("size", ctypes.c_uint32),
        ("name", ctypes.c_char * 32),
        ("min_c", ctypes.c_double),
        ("max_c", ctypes.c_double),
        ("mean_c", ctypes.c_double),
        ("min_x", ctypes.c_int32),
        ("min_y", ctypes.c_int32),
        ("max_x", ctypes.c_int32),
        ("max_y", ctypes.c_int32),
        ("alarm", ctypes.c_int32),
        ("previous_alarm", ctypes.c_int32),
        ("value_c", ctypes.c_double),
        ("threshold_c", ctypes.c_double),
        ("changed_sequence", ctypes.c_uint64),
    ]


class _Frame(ctypes.Structure):
    _fields_ = [
        ("size", ctypes.c_uint32),
        ("bgr_image", ctypes.c_void_p),
        ("temperature", ctypes.c_void_p),
        ("sequence", ctypes.c_uint64),
        ("timestamp_ns", ctypes.c_int64),
        ("raw", ctypes.c_void_p),
        ("celsius", ctypes.c_void_p),
        ("regions", ctypes.POINTER(_RegionResult)),
        ("region_capacity", ctypes.c_int32),
        ("region_count", ctypes.c_int32),
        ("region_changes", ctypes.c_int32),
    ]


class _Status(ctypes.Structure):
    _fields_ = [
        ("size", ctypes.c_uint32),
        ("running", ctypes.c_int32),
        ("frames", ctypes.c_uint64),
        ("failed_fetches", ctypes.c_uint64),
        ("end_reason", ctypes.c_int32),
        ("start_error", ctypes.c_int32),
        ("connected", ctypes.c_int32),
        ("reconnects", ctypes.c_uint32),
        ("lost_ns", ctypes.c_int64),
    ]


# The status record of a library built before it told of reconnection.
_STATUS_BEFORE_RECONNECT = _Status.connected.offset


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
        ("path", ctypes.c_char * 512),
        ("open_in_process", ctypes.c_int32),
        ("port", ctypes.c_char * 64),
    ]


# The device record of a library built before it told of USB ports.
class _DeviceBeforePort(ctypes.Structure):
    _fields_ = _Device._fields_[:-1]


class _Measurement(ctypes.Structure):
    _fields_ = [
        ("size", ctypes.c_uint32),
        ("emissivity", ctypes.c_double),
        ("reflected_c", ctypes.c_double),
        ("air_c", ctypes.c_double),
        ("humidity", ctypes.c_double),
        ("distance_m", ctypes.c_double),
        ("window_transmission", ctypes.c_double),
        ("window_c", ctypes.c_double),
        ("planck", ctypes.c_double * 5),
    ]


class _Region(ctypes.Structure):
    _fields_ = [
        ("size", ctypes.c_uint32),
        ("name", ctypes.c_char * 32),
        ("kind", ctypes.c_int32),
        ("x0", ctypes.c_int32),
        ("y0", ctypes.c_int32),
        ("x1", ctypes.c_int32),
        ("y1", ctypes.c_int32),
        ("emissivity", ctypes.c_double),
        ("above_c", ctypes.c_double),
        ("below_c", ctypes.c_double),
        ("hysteresis_k", ctypes.c_double),
        ("warn_above_c", ctypes.c_double),
        ("warn_below_c", ctypes.c_double),
        ("dwell_s", ctypes.c_double),
        ("rise_k_per_min", ctypes.c_double),
        ("rise_window_s", ctypes.c_double),
        ("value", ctypes.c_int32),
        ("warn", ctypes.c_int32),
        ("reference", ctypes.c_char * 32),
    ]


_Handle = ctypes.c_void_p

# ---- Loading the library ---------------------------------------------------------------------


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

# What every library of this package has; the calls of several cameras and of measurement come
# later and are checked when used, so that an older library still serves what it has.
_SIGNATURES = {
    "Init": ([], None),
    "ExpData": ([ctypes.POINTER(ctypes.c_void_p), ctypes.POINTER(ctypes.c_void_p)], None),
    "quillet_start": ([ctypes.POINTER(_Options)], ctypes.c_int),
    "quillet_wait_frame": ([ctypes.POINTER(_Frame), ctypes.c_uint64, ctypes.c_int32], ctypes.c_int),
    "quillet_stop": ([], ctypes.c_int),
    "quillet_status": ([ctypes.POINTER(_Status)], ctypes.c_int),
    "quillet_error_text": ([ctypes.c_int], ctypes.c_char_p),
    "quillet_list_devices": ([ctypes.POINTER(_Device), ctypes.c_int, ctypes.c_char_p], ctypes.c_int),
}
_LATER_SIGNATURES = {
    "quillet_open": ([ctypes.POINTER(_Options), ctypes.POINTER(_Handle)], ctypes.c_int),
    "quillet_camera_wait_frame": (
        [_Handle, ctypes.POINTER(_Frame), ctypes.c_uint64, ctypes.c_int32],
        ctypes.c_int,
    ),
    "quillet_camera_status": ([_Handle, ctypes.POINTER(_Status)], ctypes.c_int),
    "quillet_camera_stop": ([_Handle], ctypes.c_int),
    "quillet_close": ([_Handle], ctypes.c_int),
    "quillet_measurement_defaults": ([ctypes.POINTER(_Measurement)], None),
    "quillet_set_measurement": ([ctypes.POINTER(_Measurement)], ctypes.c_int),
    "quillet_camera_set_measurement": ([_Handle, ctypes.POINTER(_Measurement)], ctypes.c_int),
    "quillet_region_defaults_sized": ([ctypes.POINTER(_Region), ctypes.c_uint32], None),
    "quillet_set_regions": ([ctypes.POINTER(_Region), ctypes.c_int], ctypes.c_int),
    "quillet_camera_set_regions": ([_Handle, ctypes.POINTER(_Region), ctypes.c_int], ctypes.c_int),
    "quillet_set_settings": (
        [ctypes.POINTER(_Measurement), ctypes.POINTER(_Region), ctypes.c_int], ctypes.c_int
    ),
    "quillet_camera_set_settings": (
        [_Handle, ctypes.POINTER(_Measurement), ctypes.POINTER(_Region), ctypes.c_int], ctypes.c_int
    ),
    "quillet_wait_devices": (
        [ctypes.c_char_p, ctypes.POINTER(ctypes.c_uint64), ctypes.c_int32],
        ctypes.c_int,
    ),
}


def _declare(library):
    for name, (argtypes, restype) in _SIGNATURES.items():
        function = getattr(library, name)
        function.argtypes, function.restype = argtypes, restype
    for name, (argtypes, restype) in _LATER_SIGNATURES.items():
        function = getattr(library, name, None)
        if function is not None:
            function.argtypes, function.restype = argtypes, restype


def _function(library, name):
    function = getattr(library, name, None)
    if function is None:
        raise QuilletError(
            "the library %s is older than this package (quillet %s): it has no %s"
            % (_library_path, __version__, name)
        )
    return function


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
            # Cameras left running at the interpreter's end are stopped before the library's
            # and the interpreter's own teardown runs under their threads.
            atexit.register(_close_everything)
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
        raise ArgumentError(
            "camera must be a non-empty string such as auto, sim, sim:1 or sim-fast, not %r" % (camera,)
        )
    if "\0" in camera:
        raise ArgumentError("camera must not hold a NUL character: %r" % (camera,))
    return camera.encode("utf-8")


def _timeout_ms(timeout):
    """Milliseconds of a time-out in seconds: -1 for None or infinity (no limit)."""
    if timeout is None:
        return -1
    if isinstance(timeout, bool) or not isinstance(timeout, numbers.Real):
        raise ArgumentError("timeout must be a number of seconds or None, not %r" % (timeout,))
    try:
        timeout = float(timeout)
    except OverflowError:
        return -1  # a whole number of seconds beyond any double: no limit, as infinity
    if math.isnan(timeout):
        raise ArgumentError("timeout must be a number of seconds or None, not NaN")
    if timeout < 0:
        raise ArgumentError("timeout must not be negative, not %g" % timeout)
    if math.isinf(timeout):
        return -1
    return min(int(math.ceil(timeout * 1000)), 2**31 - 1)


def _read_status(function, *handle):
    """A _Status filled by function (quillet_status, or quillet_camera_status with its handle);
    from a library older than the reconnect fields, the record it knows, with connected as
    running says and no loss."""
    record = _Status(ctypes.sizeof(_Status))
    if function(*handle, ctypes.byref(record)) == E_ARGUMENT:
        record = _Status(_STATUS_BEFORE_RECONNECT)
        function(*handle, ctypes.byref(record))
        record.connected = record.running
    return record


def _status_of(record):
    return Status(
        bool(record.running),
        record.frames,
        record.failed_fetches,
        record.end_reason,
        END_REASONS.get(record.end_reason, "unknown"),
        record.start_error,
        bool(record.connected),
        record.reconnects,
        record.lost_ns / 1e9 if record.lost_ns else None,
    )


# ---- Measurement and regions -----------------------------------------------------------------

# name: (lowest, highest, NaN allowed)
_MEASUREMENT_RANGES = {
    "emissivity": (0.01, 1.0, False),
    "reflected_c": (-100.0, 2000.0, False),
    "air_c": (-100.0, 2000.0, False),
    "humidity": (0.0, 1.0, False),
    "distance_m": (0.0, 10000.0, False),
    "window_transmission": (0.01, 1.0, False),
    "window_c": (-100.0, 2000.0, True),
}
_MEASUREMENT_KEYS = list(_MEASUREMENT_RANGES) + ["planck"]


def measurement_defaults():
    """The measurement settings that leave every temperature as the camera reports it."""
    return {
        "emissivity": 1.0,
        "reflected_c": 20.0,
        "air_c": 20.0,
        "humidity": 0.5,
        "distance_m": 0.0,
        "window_transmission": 1.0,
        "window_c": math.nan,
        "planck": (0.0, 0.0, 0.0, 0.0, 0.0),
    }


def _is_default_measurement(settings):
    def same(a, b):
        return a == b or (isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b))

    defaults = measurement_defaults()
    return all(same(settings[k], defaults[k]) for k in _MEASUREMENT_RANGES) and tuple(settings["planck"]) == defaults["planck"]


def _number(what, value, nan_allowed=False):
    if value is None and nan_allowed:
        return math.nan
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise ArgumentError("%s must be a number, not %r" % (what, value))
    try:
        value = float(value)
    except OverflowError:
        # A whole number too large for a double (10**400): out of every range.
        raise ArgumentError("%s must be a number a double holds, not one of %d digits" % (what, len(str(abs(value))))) from None
    if math.isnan(value) and not nan_allowed:
        raise ArgumentError("%s must be a number, not NaN" % what)
    return value


def _checked_measurement(settings):
    """settings (a dict of the library's field names) merged over the defaults and checked."""
    if not isinstance(settings, dict):
        raise ArgumentError("measurement must be a dict of settings, not %r" % (settings,))
    unknown = sorted(set(settings) - set(_MEASUREMENT_KEYS), key=str)
    if unknown:
        raise ArgumentError(
            "unknown measurement setting %r: the settings are %s" % (unknown[0], ", ".join(_MEASUREMENT_KEYS))
        )
    merged = measurement_defaults()
    merged.update(settings)
    for name, (lowest, highest, nan_allowed) in _MEASUREMENT_RANGES.items():
        value = _number(name, merged[name], nan_allowed)
        if not math.isnan(value) and not lowest <= value <= highest:
            raise ArgumentError("%s must be from %g to %g, not %g" % (name, lowest, highest, value))
        merged[name] = value
    planck = merged["planck"]
    if isinstance(planck, (str, bytes)) or not hasattr(planck, "__len__") or len(planck) != 5:
        raise ArgumentError("planck must be five numbers R1, R2, B, F, O (all 0: the 8-14 um band), not %r" % (planck,))
    planck = tuple(_number("planck", v) for v in planck)
    if not all(math.isfinite(v) for v in planck):
        raise ArgumentError("planck must be five finite numbers, not %r" % (planck,))
    if any(planck):
        r1, r2, b, f, _ = planck
        if r1 <= 0 or r2 <= 0 or b <= 0 or f < 0:
            raise ArgumentError("planck needs R1, R2 and B above 0 and F not below 0, not %r" % (planck,))
    merged["planck"] = planck
    return merged


def _measurement_record(settings):
    record = _Measurement()
    record.size = ctypes.sizeof(_Measurement)
    for name in _MEASUREMENT_RANGES:
        setattr(record, name, settings[name])
    record.planck[:] = settings["planck"]
    return record


_REGION_KEYS = ["name", "kind", "x0", "y0", "x1", "y1", "emissivity", "above_c", "below_c", "hysteresis_k",
                "warn_above_c", "warn_below_c", "dwell_s", "rise_k_per_min", "rise_window_s", "value",
                "reference"]
_REGION_NAME = re.compile(r"[A-Za-z0-9_-]{1,31}\Z")


def _coordinate(where, name, value, highest):
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise ArgumentError("%s: %s must be a whole number, not %r" % (where, name, value))
    if not 0 <= value <= highest:
        raise ArgumentError("%s: %s must be from 0 to %d, not %d" % (where, name, highest, value))
    return int(value)


def _checked_region(index, region):
    where = "region %d" % index
    if not isinstance(region, dict):
        raise ArgumentError("%s must be a dict with name, kind, x0, y0, ..., not %r" % (where, region))
    unknown = sorted(set(region) - set(_REGION_KEYS), key=str)
    if unknown:
        raise ArgumentError("%s: unknown key %r: the keys are %s" % (where, unknown[0], ", ".join(_REGION_KEYS)))
    name = region.get("name")
    if not isinstance(name, str) or not _REGION_NAME.match(name):
        raise ArgumentError(
            "%s: name must be 1 to 31 characters of A-Z a-z 0-9 _ -, not %r" % (where, name)
        )
    where = "region %r" % name
    kind = region.get("kind", "spot")
    if kind not in REGION_KINDS:
        raise ArgumentError("%s: kind must be spot, box or line (or mask), not %r" % (where, kind))
    for key in ("x0", "y0") if kind == "spot" else ("x0", "y0", "x1", "y1"):
        if key not in region:
            raise ArgumentError("%s: a %s needs %s" % (where, kind, key))
    x0 = _coordinate(where, "x0", region["x0"], CAMERA_COLUMNS - 1)
    y0 = _coordinate(where, "y0", region["y0"], CAMERA_ROWS - 1)
    x1 = _coordinate(where, "x1", region.get("x1", x0), CAMERA_COLUMNS - 1)
    y1 = _coordinate(where, "y1", region.get("y1", y0), CAMERA_ROWS - 1)
    if kind in ("box", "mask") and (x0 > x1 or y0 > y1):
        raise ArgumentError(
            "%s: a %s needs x0 <= x1 and y0 <= y1, not (%d, %d) to (%d, %d)" % (where, kind, x0, y0, x1, y1)
        )
    emissivity = _number("%s: emissivity" % where, region.get("emissivity"), nan_allowed=True)
    if not math.isnan(emissivity) and not 0.01 <= emissivity <= 1:
        raise ArgumentError("%s: emissivity must be from 0.01 to 1 (None: the camera's), not %g" % (where, emissivity))
    thresholds = {}
    for key in ("above_c", "below_c"):
        value = _number("%s: %s" % (where, key), region.get(key), nan_allowed=True)
        if math.isinf(value):
            raise ArgumentError("%s: %s must be a finite number (None: no alarm), not %g" % (where, key, value))
        thresholds[key] = value
    hysteresis = _number("%s: hysteresis_k" % where, region.get("hysteresis_k", 0.5))
    if not 0 <= hysteresis <= 100:
        raise ArgumentError("%s: hysteresis_k must be from 0 to 100, not %g" % (where, hysteresis))
    rules = _checked_rules(where, region)
    if kind == "mask" and (not all(math.isnan(thresholds[k]) for k in thresholds) or
                           not math.isnan(rules["warn_above_c"]) or not math.isnan(rules["warn_below_c"]) or
                           not math.isnan(rules["rise_k_per_min"]) or rules["reference"]):
        raise ArgumentError("%s: a mask has no alarm (no threshold, warning, rise or reference)" % where)
    return dict(name=name, kind=kind, x0=x0, y0=y0, x1=x1, y1=y1, emissivity=emissivity,
                above_c=thresholds["above_c"], below_c=thresholds["below_c"], hysteresis_k=hysteresis,
                **rules)


def _checked_rules(where, region):
    """The rules of a region beyond its thresholds, checked as the library checks them."""
    rules = {}
    for key in ("warn_above_c", "warn_below_c"):
        value = _number("%s: %s" % (where, key), region.get(key), nan_allowed=True)
        if math.isinf(value):
            raise ArgumentError("%s: %s must be a finite number (None: no warning), not %g" % (where, key, value))
        rules[key] = value
    dwell = _number("%s: dwell_s" % where, region.get("dwell_s", 0))
    if not 0 <= dwell <= 3600:
        raise ArgumentError("%s: dwell_s must be from 0 to 3600 seconds, not %g" % (where, dwell))
    rise = _number("%s: rise_k_per_min" % where, region.get("rise_k_per_min"), nan_allowed=True)
    if not math.isnan(rise) and not (0 < rise < math.inf):
        raise ArgumentError("%s: rise_k_per_min must be above 0 (None: no rise alarm), not %g" % (where, rise))
    window = _number("%s: rise_window_s" % where, region.get("rise_window_s", 60))
    if not 1 <= window <= 600:
        raise ArgumentError("%s: rise_window_s must be from 1 to 600 seconds, not %g" % (where, window))
    value = region.get("value", "default")
    if value not in REGION_VALUES:
        raise ArgumentError("%s: value must be max, min, mean or default, not %r" % (where, value))
    reference = region.get("reference") or ""
    if not isinstance(reference, str) or not (reference == "air" or _REGION_NAME.match(reference) or not reference):
        raise ArgumentError("%s: reference must be a region's name or \"air\", not %r" % (where, reference))
    rules.update(dwell_s=dwell, rise_k_per_min=rise, rise_window_s=window, value=value, reference=reference)
    return rules


def _checked_regions(regions):
    if regions is None:
        return []
    if isinstance(regions, (dict, str, bytes)) or not hasattr(regions, "__iter__"):
        raise ArgumentError("regions must be a list of dicts, not %r" % (regions,))
    checked = [_checked_region(i, r) for i, r in enumerate(regions)]
    if len(checked) > MAX_REGIONS:
        raise ArgumentError("at most %d regions a camera, not %d" % (MAX_REGIONS, len(checked)))
    names = set()
    for region in checked:
        if region["name"] in names:
            raise ArgumentError("region name %r is given twice" % region["name"])
        if region["name"] == "air":
            raise ArgumentError("region name 'air' is reserved (a reference to the air temperature)")
        names.add(region["name"])
    by_name = {r["name"]: r for r in checked}
    for region in checked:
        path, at = [region["name"]], region
        while at["reference"] and at["reference"] != "air":
            if at["reference"] not in by_name:
                raise ArgumentError("region %r: reference %r is no region of these (nor air)"
                                    % (at["name"], at["reference"]))
            if at["reference"] == at["name"]:
                raise ArgumentError("region %r: a region cannot be its own reference" % at["name"])
            at = by_name[at["reference"]]
            if at["kind"] == "mask":
                raise ArgumentError("region %r: reference %r is a mask, which has no mean" % (path[-1], at["name"]))
            path.append(at["name"])
            if at is region:
                raise ArgumentError("region %r: references go in a circle (%s)" % (region["name"], " -> ".join(path)))
            if len(path) > len(checked) + 1:
                break
    return checked


def _region_records(regions):
    records = (_Region * max(1, len(regions)))()
    for record, region in zip(records, regions):
        record.size = ctypes.sizeof(_Region)
        record.name = region["name"].encode("ascii")
        record.kind = REGION_KINDS[region["kind"]]
        for key in ("x0", "y0", "x1", "y1", "emissivity", "above_c", "below_c", "hysteresis_k",
                    "dwell_s", "rise_k_per_min", "rise_window_s"):
            setattr(record, key, region[key])
        record.warn = 0
        for key, bit in (("warn_above_c", _WARN_ABOVE), ("warn_below_c", _WARN_BELOW)):
            if not math.isnan(region[key]):
                setattr(record, key, region[key])
                record.warn |= bit
        record.value = REGION_VALUES[region["value"]]
        record.reference = region["reference"].encode("ascii")
    return records


# ---- Cameras ---------------------------------------------------------------------------------

# The default camera is one capture at a time; whichever Camera (or the classic camera) started
# the capture that runs now owns it. Only the owner stops it, and a Camera whose capture ended
# and was followed by a newer one reads no frame of that newer one.
_default_lock = threading.RLock()
_default_owner = None
# The cameras of handles not yet closed, so that the interpreter's end closes them.
_open_cameras = set()


def _close_everything():
    for camera in list(_open_cameras):
        camera.close()
    with _default_lock:
        if _default_owner is not None:
            _default_owner.close()
    # Whatever else started the default camera in this process.
    _library.quillet_stop()


class Frames:
    """The iterator of Camera.frames(): each new frame once until capture ends. missed counts
    the frames cut that it did not hand out (a reader slower than the camera), handed the
    frames it did."""

    def __init__(self, camera, timeout):
        self._camera = camera
        self._timeout = timeout
        self.missed = 0
        self.handed = 0

    def __iter__(self):
        return self

    def __next__(self):
        while True:
            try:
                frame = self._camera.read(self._timeout)
                break
            except EndedError:
                raise StopIteration from None
            except NoFrameError:
                # A reconnecting camera whose device is away: no frame is no fault, it comes back.
                if not self._camera.reconnect:
                    raise
                status = self._camera.status()
                if not status.running or status.connected:
                    raise
        self.missed += frame.missed
        self.handed += 1
        return frame


class Camera:
    """An open camera, made by open(). read() and frames() hand out each frame once, newest
    first, and may be called from any thread; status() and close() from any thread at any time.
    """

    def __init__(self, library, camera, frames, flags, default_camera, measurement, regions,
                 reconnect=False):
        self._library = library
        self.reconnect = reconnect
        self._default = default_camera
        self._read_lock = threading.Lock()  # one reader at a time: no frame goes to two
        self._state = threading.Condition()  # guards _handle, _calls, _closed, _final_status
        self._handle = None
        self._calls = 0  # calls into the library on the handle now
        self._closed = False
        self._superseded = False  # a default camera whose capture a newer one followed
        self._final_status = None
        self._last = 0
        self._measurement = measurement_defaults()
        self._regions = []
        options = _Options(ctypes.sizeof(_Options), _camera_bytes(camera), frames,
                           flags | (RECONNECT if reconnect else 0))
        self.camera = camera
        if default_camera:
            self._start_default(options, measurement, regions)
        else:
            self._open_handle(options, measurement, regions)

    def _refuse_start(self, code, status):
        if code == E_CAMERA and not self._default:
            # A camera of its own that did not start leaves no status behind to read its code.
            raise CameraError(
                "the camera %s did not start: %s (the camera library's lines on standard error say why)"
                % (self.camera or "auto", error_text(code))
            )
        if code == E_CAMERA:
            raise CameraError(
                "the camera did not start: %s (the camera library's code %d: %s)"
                % (error_text(code), status.start_error, camera_library_reason(status.start_error)),
                status.start_error,
            )
        if code == E_BUSY:
            if self._default:
                raise BusyError("a capture of the default camera runs already in this process: close it first")
            raise BusyError("the camera %s is open in this process already: close it first" % (self.camera or "auto"))
        if code == E_ARGUMENT:
            raise ArgumentError("the library refused the options: %s" % error_text(code))
        raise QuilletError("the camera did not start: %s" % error_text(code))

    def _start_default(self, options, measurement, regions):
        global _default_owner
        library = self._library
        with _default_lock:
            previous = _default_owner
            if previous is not None:
                if previous.status().running:
                    raise BusyError("a capture of the default camera runs already in this process: close it first")
                previous._supersede()
                _default_owner = None
            # Settings go in before the start, while nothing runs, so that the first frame has them.
            if measurement is not None or regions is not None or hasattr(library, "quillet_set_measurement"):
                running = _read_status(library.quillet_status)
                if not running.running:
                    self._apply(_checked_measurement(measurement or {}), _checked_regions(regions))
            _default_owner = self
            code = library.quillet_start(ctypes.byref(options))
            if code != OK:
                _default_owner = None
                self._closed = True
                self._final_status = self._library_status()
                self._refuse_start(code, self._final_status)

    def _open_handle(self, options, measurement, regions):
        measurement = _checked_measurement(measurement or {})
        regions = _checked_regions(regions)
        handle = _Handle()
        code = _function(self._library, "quillet_open")(ctypes.byref(options), ctypes.byref(handle))
        if code != OK:
            self._closed = True
            self._final_status = _status_of(_Status(ctypes.sizeof(_Status), end_reason=4))
            self._refuse_start(code, self._final_status)
        self._handle = handle
        _open_cameras.add(self)
        if not _is_default_measurement(measurement) or regions:
            try:
                self._apply(measurement, regions)
            except BaseException:
                self.close()
                raise
            # Frames cut before the settings took effect (and the one that may be being cut
            # meanwhile) are not handed out.
            self._last = self.status().frames + 1

    def _enter(self):
        """The handle for one call into the library, or None once closed; _leave() after."""
        with self._state:
            if self._handle is None:
                return None
            self._calls += 1
            return self._handle

    def _leave(self):
        with self._state:
            self._calls -= 1
            self._state.notify_all()

    def _supersede(self):
        with self._state:
            if self._final_status is None:
                self._final_status = self._library_status()
            self._superseded = True

    def _current(self):
        return not self._closed and not self._superseded

    def _library_status(self):
        return _status_of(_read_status(self._library.quillet_status))

    def _apply(self, measurement, regions):
        record = _measurement_record(measurement)
        region_records = _region_records(regions)
        if self._default:
            if not self._current():
                # The default camera now belongs to a newer capture, not to this one.
                raise EndedError("capture has ended (%s): the camera is closed" % self.status().ended_by)
            # both at one cut: no frame is measured with the new regions and the old settings
            code = _function(self._library, "quillet_set_settings")(
                ctypes.byref(record), region_records, len(regions)
            )
        else:
            handle = self._enter()
            if handle is None:
                raise EndedError("the camera is closed")
            try:
                code = _function(self._library, "quillet_camera_set_settings")(
                    handle, ctypes.byref(record), region_records, len(regions)
                )
            finally:
                self._leave()
        if code == E_ARGUMENT:
            raise ArgumentError("the library refused the measurement or regions: %s" % error_text(code))
        if code != OK:
            raise QuilletError("the measurement could not be set: %s" % error_text(code))
        self._measurement, self._regions = measurement, regions

    @property
    def measurement(self):
        """The measurement settings in use, a dict of the library's field names."""
        return dict(self._measurement)

    @property
    def regions(self):
        """The regions in use, a list of dicts."""
        return [dict(r) for r in self._regions]

    def set_measurement(self, **settings):
        """Changes the measurement settings named (the others stay), from the next frame cut:
        emissivity (0.01-1), reflected_c and air_c (-100-2000), humidity (0-1), distance_m
        (0-10000), window_transmission (0.01-1), window_c (None or NaN: the air's), planck (five
        numbers R1, R2, B, F, O; all 0: the 8-14 um band). A bad value is an ArgumentError
        (a ValueError) and changes nothing."""
        merged = dict(self._measurement)
        merged.update(settings)
        self._apply(_checked_measurement(merged), self._regions)

    def set_regions(self, regions):
        """Replaces the regions (an empty list clears them), from the next frame cut. Each is a
        dict: name (1-31 of A-Z a-z 0-9 _ -, unique), kind ("spot", "box" or "line"), x0, y0
        and for a box or a line x1, y1 (column 0-255, row 0-191), and optionally emissivity
        (its own; None: the camera's), above_c, below_c (alarm thresholds; None: none) and
        hysteresis_k (0-100, default 0.5); the rules: warn_above_c, warn_below_c (warning levels;
        None: none), dwell_s (0-3600: how long a condition must hold before the state changes),
        rise_k_per_min (None: none) over rise_window_s (1-600, default 60), value ("max", "min",
        "mean" or "default": the maximum for the above levels and the rise, the minimum for the
        below ones) and reference (another region's name or "air": the thresholds then apply to
        the value minus that region's mean or the air temperature). The kind "mask" (a box) takes
        its pixels out of every other region and of celsius (NaN there). A bad region is an
        ArgumentError and changes nothing."""
        self._apply(self._measurement, _checked_regions(regions))

    def set_settings(self, regions=None, **settings):
        """Changes the measurement settings named (as set_measurement) and, unless regions is
        None, replaces the regions (as set_regions), both from the same frame cut: no frame is
        measured with one and not the other. A bad value of either is an ArgumentError and
        changes nothing."""
        merged = dict(self._measurement)
        merged.update(settings)
        measurement = _checked_measurement(merged)
        self._apply(measurement, self._regions if regions is None else _checked_regions(regions))

    def read(self, timeout=5.0):
        """The next frame after the last one this camera handed out. Waits at most timeout
        seconds (None or infinity: without limit); raises NoFrameError when none came, EndedError
        once capture has ended, ArgumentError for a timeout that is not a number of seconds."""
        timeout_ms = _timeout_ms(timeout)
        picture = np.empty((PICTURE_ROWS, PICTURE_COLUMNS, 3), dtype=np.uint8)
        raw = np.empty((CAMERA_ROWS, CAMERA_COLUMNS), dtype=np.uint16)
        celsius = np.empty((CAMERA_ROWS, CAMERA_COLUMNS), dtype=np.float32)
        results = (_RegionResult * MAX_REGIONS)()
        for r in results:
            r.size = ctypes.sizeof(_RegionResult)
        record = _Frame(ctypes.sizeof(_Frame), picture.ctypes.data, raw.ctypes.data, 0, 0, None,
                        celsius.ctypes.data, results, MAX_REGIONS, 0)
        with self._read_lock:
            after = self._last
            if self._default:
                if not self._current():
                    raise EndedError("capture has ended (%s)" % self.status().ended_by)
                code = self._library.quillet_wait_frame(ctypes.byref(record), after, timeout_ms)
                if code == OK and not self._current():
                    code = E_ENDED  # a frame of the capture that followed this one
            else:
                handle = self._enter()
                if handle is None:
                    raise EndedError("capture has ended (%s): the camera is closed" % self.status().ended_by)
                try:
                    code = self._library.quillet_camera_wait_frame(handle, ctypes.byref(record), after, timeout_ms)
                finally:
                    self._leave()
            if code == OK:
                self._last = record.sequence
        if code == E_TIMEOUT:
            raise NoFrameError("no frame from the camera within %g s" % timeout)
        if code in (E_ENDED, E_NOT_STARTED):
            raise EndedError("capture has ended (%s)" % self.status().ended_by)
        if code != OK:
            raise QuilletError("waiting for a frame: %s" % error_text(code))
        regions = [
            RegionResult(r.name.decode("ascii", "replace"), r.min_c, r.max_c, r.mean_c,
                         r.min_x, r.min_y, r.max_x, r.max_y, r.alarm, r.previous_alarm, r.value_c,
                         r.threshold_c, r.changed_sequence)
            for r in results[: min(max(0, record.region_count), MAX_REGIONS)]
        ]
        return Frame(record.sequence, record.timestamp_ns / 1e9, picture, celsius, raw,
                     record.sequence - after - 1, regions)

    def frames(self, timeout=5.0):
        """An iterator of each new frame once until capture ends (see Frames: its missed counts
        the frames it did not hand out); raises NoFrameError when none came within timeout
        seconds."""
        _timeout_ms(timeout)
        return Frames(self, timeout)

    def status(self):
        """Where capture is, as a Status; after close() (or, for the default camera, once a
        newer capture followed) how it ended."""
        with self._state:
            if self._final_status is not None:
                return self._final_status
        if self._default:
            return self._library_status()
        handle = self._enter()
        if handle is None:
            with self._state:  # closing in another thread: its end says how capture ended
                while self._final_status is None:
                    self._state.wait()
                return self._final_status
        try:
            record = _read_status(self._library.quillet_camera_status, handle)
        finally:
            self._leave()
        return _status_of(record)

    def close(self):
        """Stops this camera's capture; returns once the library's threads have left. Any number
        of times, from any thread: a camera closed stops nothing else."""
        global _default_owner
        if self._default:
            with _default_lock:
                if _default_owner is self:
                    self._library.quillet_stop()
                    _default_owner = None
                    with self._state:
                        self._final_status = self._library_status()
                self._closed = True
            return
        with self._state:
            handle, self._handle = self._handle, None
            if handle is None:
                # Closed already, or closing in another thread: wait for that one to end.
                while not self._closed:
                    self._state.wait()
                return
        # No call starts on the handle from here on; the ones inside return at once when the
        # capture stops, and then the handle is freed.
        library = self._library
        library.quillet_camera_stop(handle)
        record = _read_status(library.quillet_camera_status, handle)
        with self._state:
            while self._calls:
                self._state.wait()
        library.quillet_close(handle)
        _open_cameras.discard(self)
        with self._state:
            self._final_status = _status_of(record)
            self._closed = True
            self._state.notify_all()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


def open(camera=None, frames=0, *, library=None, flags=0, default_camera=False, measurement=None, regions=None,
         reconnect=False):
    """Starts a camera and returns its Camera once the stream runs.

    camera: "auto", "sim", "sim:1", "sim-fast", "v4l2:/dev/video2", "replay:FILE", ... (None:
    QUILLET_CAMERA, else auto); frames: the frame budget, 0 until close(); library: the path of
    libquillet (else found as library_candidates() says); default_camera: the library's default
    camera (the one of Init and ExpData) instead of one of its own; flags: CONSOLE, PRINT and
    VERSION_FILE (the default camera's, so any flag opens it), 0 for none; measurement: a dict
    of measurement settings (see Camera.set_measurement); regions: a list of region dicts (see
    Camera.set_regions); reconnect: a camera of its own that waits for its device when it is lost
    (unplugged, or three fetches in a row failed) instead of ending: the same camera (its USB port,
    else its ids and serial; a recording, its file), looked for every 0.5 to 5 s, then streaming
    on with its frame numbers going on; frames() waits through the loss, read() raises
    NoFrameError meanwhile, status() says connected=False. Raises CameraError when the camera
    could not be started, BusyError while it runs already, ArgumentError (a ValueError) for a bad
    value, QuilletError otherwise.
    """
    if isinstance(frames, bool) or not isinstance(frames, numbers.Integral) or not 0 <= frames <= 2**32 - 1:
        raise ArgumentError("frames must be a whole number from 0 to 4294967295, not %r" % (frames,))
    if isinstance(flags, bool) or not isinstance(flags, numbers.Integral) or flags & ~(CONSOLE | PRINT | VERSION_FILE):
        raise ArgumentError("flags must combine CONSOLE, PRINT and VERSION_FILE, not %r" % (flags,))
    if not isinstance(reconnect, bool):
        raise ArgumentError("reconnect must be True or False, not %r" % (reconnect,))
    if reconnect and (default_camera or flags):
        raise ArgumentError(
            "reconnect is for a camera of its own: the default camera (default_camera, flags) "
            "ends when its device is lost"
        )
    # Bad values are refused before the library loads.
    _camera_bytes(camera)
    _checked_measurement(measurement or {})
    _checked_regions(regions)
    return Camera(load(library), camera, int(frames), int(flags), bool(default_camera or flags),
                  measurement, regions, reconnect)


def devices(camera=None, *, library=None):
    """The cameras found (camera as in open()), as Device records; also while cameras run
    (open_in_process marks those). Raises CameraError when listing failed."""
    lib = load(library)
    camera_bytes = _camera_bytes(camera)
    capacity = 64
    records = (_Device * capacity)()
    records[0].size = ctypes.sizeof(_Device)
    count = lib.quillet_list_devices(records, capacity, camera_bytes)
    if count == E_ARGUMENT:
        # A library older than the ports knows the record without them.
        records = (_DeviceBeforePort * capacity)()
        records[0].size = ctypes.sizeof(_DeviceBeforePort)
        count = lib.quillet_list_devices(ctypes.cast(records, ctypes.POINTER(_Device)), capacity, camera_bytes)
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
                d.path.decode("utf-8", "replace"),
                bool(d.open_in_process),
                d.port.decode("utf-8", "replace") if hasattr(d, "port") else "",
            )
        )
    return found


# The generation of the listing each thread last saw, by camera name.
_device_generations = threading.local()


def wait_devices(timeout=None, camera=None, *, library=None):
    """Waits until the cameras found (camera as in devices()) differ from those this thread's
    last call saw, and returns them as devices() does; the first call of a thread returns at once.
    Returns None when timeout seconds (None: without limit) passed without a change. Wakes on the
    system's device events (a camera plugged in or out) and on the simulated camera's unplugs.
    Raises CameraError when listing failed, ArgumentError for a bad timeout or camera."""
    timeout_ms = _timeout_ms(timeout)
    camera_bytes = _camera_bytes(camera)
    lib = load(library)
    seen = getattr(_device_generations, "by_camera", None)
    if seen is None:
        seen = _device_generations.by_camera = {}
    generation = ctypes.c_uint64(seen.get(camera, 0))
    code = _function(lib, "quillet_wait_devices")(camera_bytes, ctypes.byref(generation), timeout_ms)
    if code == E_TIMEOUT:
        return None
    if code != OK:
        raise CameraError("listing the cameras failed: %s" % error_text(code))
    seen[camera] = generation.value
    return devices(camera, library=library)


# ---- The classic interface -------------------------------------------------------------------


class ClassicCamera:
    """The capture of Init, read through ExpData: the newest frame whenever asked. close() (or
    the end of a with block) stops it; Init starts once a process, so it cannot start again."""

    def __init__(self, library, path):
        self._library = library
        self.path = path
        self._lock = threading.Lock()
        self._closed = False
        self._superseded = False
        self._picture = np.zeros((PICTURE_ROWS, PICTURE_COLUMNS, 3), dtype=np.uint8)
        self._raw = np.zeros((CAMERA_ROWS, CAMERA_COLUMNS), dtype=np.uint16)
        self._picture_ptr = ctypes.c_void_p(self._picture.ctypes.data)
        self._raw_ptr = ctypes.c_void_p(self._raw.ctypes.data)

    def _supersede(self):
        self._superseded = True

    def status(self):
        """Where the capture of Init is, as a Status (only until another capture of the default
        camera started: then it says nothing of this one)."""
        record = _Status(ctypes.sizeof(_Status))
        self._library.quillet_status(ctypes.byref(record))
        return _status_of(record)

    def try_read(self):
        """The newest frame, or None when the library has none to give. EndedError once closed."""
        with self._lock:
            if self._closed or self._superseded:
                raise EndedError("the classic capture has ended: the camera is closed")
            self._raw.fill(_SENTINEL)
            self._library.ExpData(ctypes.byref(self._picture_ptr), ctypes.byref(self._raw_ptr))
            if np.all(self._raw == _SENTINEL):
                return None
            raw = self._raw.copy()
            return ClassicFrame(self._picture.copy(), raw_to_celsius(raw), raw)

    def read(self, timeout=5.0):
        """The newest frame; waits at most timeout seconds (None or infinity: without limit) for
        one, then raises NoFrameError."""
        timeout_ms = _timeout_ms(timeout)
        deadline = None if timeout_ms < 0 else time.monotonic() + timeout_ms / 1000.0
        while True:
            frame = self.try_read()
            if frame is not None:
                return frame
            if deadline is not None and time.monotonic() >= deadline:
                raise NoFrameError(
                    "no frame from the camera within %g s (the library's lines on standard "
                    "output say why)" % timeout
                )
            time.sleep(0.01)

    def close(self):
        """Stops the capture of Init and returns once its threads have left. Any number of
        times; a capture of the default camera started after this one is never stopped."""
        global _default_owner
        with _default_lock:
            with self._lock:
                if _default_owner is self:
                    self._library.quillet_stop()
                    _default_owner = None
                self._closed = True

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


_classic = None


def open_classic(path=None, camera=None):
    """Loads libquillet (path, else found as library_candidates() says) and calls Init once: a
    capture of 100 seconds with the library's console, lines and version file.

    camera, when given, sets QUILLET_CAMERA ("auto", "sim" or "sim-fast") before capture
    starts. Later calls hand back the same camera, until it is closed: Init starts once a
    process. Raises QuilletError when the library cannot be loaded or another one is open,
    BusyError while a capture of the default camera runs, EndedError once the classic camera was
    closed.
    """
    global _classic, _default_owner
    if camera is not None and camera not in ("auto", "sim", "sim-fast"):
        raise ArgumentError("camera must be auto, sim or sim-fast, not %r" % (camera,))
    library = load(path)
    with _default_lock:
        if _classic is None:
            if _default_owner is not None and _default_owner.status().running:
                raise BusyError("a capture of the default camera runs already in this process: close it first")
            if camera is not None:
                os.environ["QUILLET_CAMERA"] = camera
            if _default_owner is not None:
                _default_owner._supersede()
            _classic = ClassicCamera(library, _library_path)
            _default_owner = _classic
            library.Init()
        elif _classic._closed:
            raise EndedError("the classic capture was closed: Init starts once a process")
        return _classic
