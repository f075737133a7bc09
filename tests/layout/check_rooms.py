#!/usr/bin/python3
"""The rooms of src/ stand one above the other: a file may include its own room and rooms below
it, never one above. Prints every include that points up and exits 1 when there is one."""
import os
import re
import sys

# From the top down; a room may include only rooms after it in this list. console and
# temperature are side by side (neither includes the other).
ORDER = ["capture", "export", "pipeline", "console", "temperature", "stream", "platform"]
BESIDE = {("console", "temperature"), ("temperature", "console")}


def main(src):
    rank = {room: i for i, room in enumerate(ORDER)}
    wrong = []
    include = re.compile(r'^\s*#\s*include\s+"([a-z_]+)/[^"]+"')
    for room in ORDER:
        folder = os.path.join(src, room)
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
    for line in wrong:
        print(line)
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
