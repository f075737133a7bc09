"""The quillet package from the command line.

    python3 -m quillet devices [--camera C]                  the cameras found and their modes
    python3 -m quillet snapshot [--camera C] [--out DIR] [--rotate D]
                                                             one frame: a PNG picture, a CSV of C

The snapshot's picture is laid out as quillet capture writes it: as the temperatures of the CSV
(256 wide, 192 high), turned D degrees clockwise with --rotate (90: 192 x 256, as the library
hands the picture out).
"""

import argparse
import os
import struct
import sys
import zlib

import quillet


def png_rgb8(picture_bgr):
    """PNG bytes of an (rows, columns, 3) uint8 blue-green-red picture, as 8-bit RGB."""
    rows, columns, _ = picture_bgr.shape
    rgb = picture_bgr[:, :, ::-1]
    # Each row starts with filter type 0 (none).
    raw = b"".join(b"\x00" + rgb[r].tobytes() for r in range(rows))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", columns, rows, 8, 2, 0, 0, 0)
    return (
        b"\x89PNG\r\n\x1a\n"
        + chunk(b"IHDR", header)
        + chunk(b"IDAT", zlib.compress(raw, 6))
        + chunk(b"IEND", b"")
    )


def csv_celsius(celsius):
    """The temperatures as CSV text: one line a camera row, degrees Celsius to 2 places."""
    return "".join(",".join("%.2f" % v for v in row) + "\n" for row in celsius)


def run_devices(args):
    try:
        found = quillet.devices(args.camera)
    except quillet.QuilletError as error:
        print("quillet: %s" % error, file=sys.stderr)
        return 1
    print("%d device%s" % (len(found), "" if len(found) == 1 else "s"))
    opener = None
    for i, d in enumerate(found):
        port = ", usb:%s" % d.port if d.port else ""
        path = " (%s%s%s)" % (d.path, port, ", open in this process" if d.open_in_process else "") if d.path else ""
        print("device %d: %04x:%04x %s%s" % (i, d.vendor_id, d.product_id, d.name, path))
        if d.modes_error:
            print("  modes: cannot be read (the camera library's code %d)" % d.modes_error)
        for m, (width, height, fps) in enumerate(d.modes):  # from 0, as devices and sim:N are
            print("  mode %d: %dx%d@%d" % (m, width, height, fps))
        if d.capture_opens and opener is None:
            opener = i
    if opener is None:
        print("capture opens: nothing")
        return 1
    print("capture opens: device %d" % opener)
    return 0


def write_exclusively(stem, parts):
    """Writes each (suffix, bytes) of parts beside the others under stem, or under stem-2,
    stem-3, ... when a file of that name exists: nothing earlier is ever replaced. Returns the
    paths written."""
    for attempt in range(1, 10000):
        base = stem if attempt == 1 else "%s-%d" % (stem, attempt)
        paths = [base + suffix for suffix, _ in parts]
        if any(os.path.exists(p) for p in paths):
            continue
        made = []
        try:
            for path, (_, data) in zip(paths, parts):
                with open(path, "xb") as f:  # created here, or refused: never another's file
                    made.append(path)
                    f.write(data)
            return paths
        except FileExistsError:
            for path in made:
                os.remove(path)
            continue
    raise OSError("no free name beside %s" % stem)


def run_snapshot(args):
    try:
        os.makedirs(args.out, exist_ok=True)
        with quillet.open(args.camera) as camera:
            frame = camera.read(timeout=args.timeout)
    except (quillet.QuilletError, OSError) as error:
        print("quillet: %s" % error, file=sys.stderr)
        return 1
    try:
        picture_path, csv_path = write_exclusively(
            os.path.join(args.out, "snapshot-%d" % frame.sequence),
            [(".png", png_rgb8(frame.view(rotate=args.rotate))),
             (".csv", csv_celsius(frame.celsius).encode())])
    except OSError as error:
        print("quillet: cannot write: %s" % error, file=sys.stderr)
        return 1
    print("frame %d: min %.2f C, max %.2f C" % (frame.sequence, frame.celsius.min(), frame.celsius.max()))
    print("picture: %s" % picture_path)
    print("celsius: %s" % csv_path)
    return 0


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python3 -m quillet", description=__doc__.splitlines()[0])
    commands = parser.add_subparsers(dest="command", required=True)
    devices = commands.add_parser("devices", help="list the cameras found and their modes")
    devices.add_argument("--camera", default=None, help="auto, sim, sim-fast, ... (default: QUILLET_CAMERA, else auto)")
    snapshot = commands.add_parser("snapshot", help="write one frame as a PNG picture and a CSV of degrees Celsius")
    snapshot.add_argument("--camera", default=None, help="auto, sim, sim-fast, ... (default: QUILLET_CAMERA, else auto)")
    snapshot.add_argument("--out", default=".", help="folder to write into (default: the current one)")
    snapshot.add_argument("--timeout", type=float, default=5.0, help="seconds to wait for the frame")
    snapshot.add_argument("--rotate", type=int, default=0, choices=quillet.ROTATIONS,
                          help="turn the picture clockwise by 0, 90, 180 or 270 degrees (default 0: "
                               "256 x 192, laid out as the temperatures of the CSV)")
    args = parser.parse_args(argv)
    if args.command == "devices":
        return run_devices(args)
    return run_snapshot(args)


if __name__ == "__main__":
    sys.exit(main())
