#!/usr/bin/python3
"""The rooms stand one above the other: a file may include its own room and rooms below it,
never one above.

  check_rooms.py SRC            the library's rooms (src/)
  check_rooms.py --tools TOOLS  the command line's rooms (tools/quillet/): main.cpp over a room
                                per command (side by side: none includes another) over mqtt/ and
                                rtsp/ (side by side) over cli/ over output/ over host/. The commands are hosts: besides their rooms
                                they include only quillet.h, include/sdk/ and the internal
                                library's include/quillet/internal/, never src/ or a file of sdk/.

Prints every include that breaks this and exits 1 when there is one."""
import os
import re
import sys

# From the top down; a room may include only rooms after it in this list. console and
# temperature are side by side (neither includes the other). internal is the command line's
# internal library, built on the library's own code.
ORDER = ["internal", "capture", "export", "pipeline", "console", "temperature", "stream", "platform"]
BESIDE = {("console", "temperature"), ("temperature", "console")}

# The command line's floors, from the top down: the commands (side by side), then the MQTT
# publisher that more than one command offers serve's Modbus and RTSP servers (side by side), the option reader, the output room and the
# library's loading.
TOOL_COMMANDS = ["capture", "record", "view", "devices", "publish", "export", "serve"]
TOOL_FLOORS = [TOOL_COMMANDS, ["mqtt", "modbus", "rtsp"], ["cli"], ["output"], ["host"]]

QUOTED = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def check_src(src):
    rank = {room: i for i, room in enumerate(ORDER)}
    wrong = []
    include = re.compile(r'^\s*#\s*include\s+"([a-z_]+)/[^"]+"')
    for room in ORDER:
        folder = os.path.join(src, room)
        if not os.path.isdir(folder):
            continue
        for name in sorted(os.listdir(folder)):
            if not name.endswith((".h", ".cpp")):
                continue
            with open(os.path.join(folder, name), encoding="utf-8") as f:
                for number, line in enumerate(f, 1):
                    m = include.match(line)
                    if not m or m.group(1) not in rank or m.group(1) == room:
                        continue
                    target = m.group(1)
                    if rank[target] < rank[room] or (room, target) in BESIDE:
                        wrong.append(f"src/{room}/{name}:{number}: includes {target}/, which is not below {room}/")
    unknown = sorted(set(os.listdir(src)) - set(ORDER) - {"CMakeLists.txt"})
    for room in unknown:
        wrong.append(f"src/{room}/: a room this check does not know; give it its place in ORDER")
    return wrong


def sdk_headers(tools):
    """The camera library's public headers, include/sdk/*.h, by the name a file includes."""
    folder = os.path.join(tools, "..", "..", "include", "sdk")
    if not os.path.isdir(folder):
        return set()
    return {"sdk/" + name for name in os.listdir(folder) if name.endswith(".h")}


def tool_include_fault(room, target, floor_of, allowed_sdk):
    """What is wrong with room's file including target, or None."""
    if target == "quillet.h" or target.startswith("quillet/internal/") or target in allowed_sdk:
        return None
    first = target.split("/", 1)[0] if "/" in target else None
    if first is None or first not in floor_of:
        return f'includes "{target}", which is neither a room of the command line nor the ' \
               'library\'s header (quillet.h, sdk/, quillet/internal/)'
    if room is None or first == room:
        return None  # main.cpp stands over every room; a room includes its own files
    if floor_of[first] < floor_of[room]:
        return f"includes {first}/, which is above {room}/"
    if floor_of[first] == floor_of[room]:
        return f"includes {first}/, another command's room"
    return None


def check_tools(tools):
    floor_of = {room: i for i, floor in enumerate(TOOL_FLOORS) for room in floor}
    allowed_sdk = sdk_headers(tools)
    wrong = []
    for dirpath, dirnames, filenames in os.walk(tools):
        dirnames.sort()
        rel = os.path.relpath(dirpath, tools)
        parts = [] if rel == "." else rel.split(os.sep)
        room = parts[0] if parts else None
        for name in sorted(filenames):
            if not name.endswith((".h", ".cpp")):
                continue
            shown = "/".join(["tools/quillet"] + parts + [name])
            if room is None and name != "main.cpp":
                wrong.append(f"{shown}: only main.cpp (the command table) stands outside the rooms")
            if room is not None and room not in floor_of:
                wrong.append(f"{shown}: in {room}/, a room this check does not know; give it its floor")
                continue
            with open(os.path.join(dirpath, name), encoding="utf-8") as f:
                for number, line in enumerate(f, 1):
                    m = QUOTED.match(line)
                    if not m:
                        continue
                    fault = tool_include_fault(room, m.group(1), floor_of, allowed_sdk)
                    if fault:
                        wrong.append(f"{shown}:{number}: {fault}")
    return wrong


def main(argv):
    if len(argv) == 3 and argv[1] == "--tools":
        wrong = check_tools(argv[2])
    elif len(argv) == 2:
        wrong = check_src(argv[1])
    else:
        print(__doc__)
        return 2
    for line in wrong:
        print(line)
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
