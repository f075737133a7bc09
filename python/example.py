#!/usr/bin/python3
"""Reads a few frames from the camera and prints where the hottest and coldest spots are.

    /usr/bin/python3 python/example.py --camera sim --frames 5 [--emissivity 0.95]

Each line starts with "example:"; the library itself prints nothing.
"""

import argparse
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import quillet  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--camera", default=None, help="auto, sim, sim-fast, ...")
    parser.add_argument("--library", default=None, help="path of libquillet")
    parser.add_argument("--frames", type=int, default=5)
    parser.add_argument("--every", type=float, default=1.0, help="seconds between two frames")
    parser.add_argument("--emissivity", type=float, default=1.0, help="the object's emissivity, 0.01-1")
    args = parser.parse_args()

    try:
        with quillet.open(args.camera, library=args.library, measurement=dict(emissivity=args.emissivity)) as camera:
            shown = 0
            next_time = None
            for frame in camera.frames():
                # Every frame comes by; one every so many seconds is shown.
                if next_time is not None and frame.time < next_time:
                    continue
                next_time = frame.time + args.every
                shown += 1
                # Positions in the temperature frame's own coordinates: column x, row y.
                hot = np.unravel_index(np.nanargmax(frame.celsius), frame.celsius.shape)
                cold = np.unravel_index(np.nanargmin(frame.celsius), frame.celsius.shape)
                b, g, r = frame.picture[quillet.camera_to_picture(*hot)]
                print(
                    "example: frame %d: hottest %.2f C at x %d, y %d (picture colour #%02x%02x%02x), "
                    "coldest %.2f C at x %d, y %d"
                    % (frame.sequence, frame.celsius[hot], hot[1], hot[0], r, g, b,
                       frame.celsius[cold], cold[1], cold[0]),
                    flush=True,
                )
                if shown == args.frames:
                    break
            else:
                print("example: capture ended (%s)" % camera.status().ended_by, file=sys.stderr)
                return 1
    except quillet.QuilletError as error:
        print("example: %s" % error, file=sys.stderr, flush=True)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
