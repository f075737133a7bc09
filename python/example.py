#!/usr/bin/python3
"""Reads a few frames from the camera and prints where the hottest and coldest spots are.

    /usr/bin/python3 python/example.py --camera sim --frames 5

The library's own lines appear on standard output too; this script's lines start with "example:".
"""

import argparse
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import quillet  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--camera", choices=("auto", "sim", "sim-fast"), default=None)
    parser.add_argument("--library", default=None, help="path of libquillet")
    parser.add_argument("--frames", type=int, default=5)
    parser.add_argument("--every", type=float, default=1.0, help="seconds between two frames")
    args = parser.parse_args()

    try:
        camera = quillet.open(args.library, camera=args.camera)
        for n in range(1, args.frames + 1):
            frame = camera.read()
            hot = np.unravel_index(np.argmax(frame.raw), frame.raw.shape)
            cold = np.unravel_index(np.argmin(frame.raw), frame.raw.shape)
            hot_at = quillet.camera_to_picture(*hot)
            cold_at = quillet.camera_to_picture(*cold)
            b, g, r = frame.picture[hot_at]
            print(
                "example: frame %d: hottest %.2f C at picture row %d, column %d (colour #%02x%02x%02x), "
                "coldest %.2f C at row %d, column %d"
                % (n, frame.celsius[hot], hot_at[0], hot_at[1], r, g, b,
                   frame.celsius[cold], cold_at[0], cold_at[1]),
                flush=True,
            )
            if n < args.frames:
                time.sleep(args.every)
    except quillet.QuilletError as error:
        print("example: %s" % error, file=sys.stderr, flush=True)
        sys.stdout.flush()
        os._exit(1)
    # Capture's threads still run inside the library; leave without running its static
    # destructors under them (see quillet.py).
    sys.stdout.flush()
    os._exit(0)


if __name__ == "__main__":
    main()
