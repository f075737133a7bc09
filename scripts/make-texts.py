#!/usr/bin/python3
"""Writes the texts that describe quillet to whoever installs it from one source,
packaging/about.txt, and the export list src/platform/quillet.def:

  packaging/debian/control.in   its Description (the fields above it stay as they are)
  packaging/man/quillet.1       the man page
  packaging/windows/README.txt  the Windows archive's README (from README.txt.in)

Usage: scripts/make-texts.py [--check]
It also checks the guide: every page of DOCS (docs/NAME.md) is there, starts with an example and
is linked from the README, and no link of the README or a page points at a file that is not.
With --check nothing is written: exit 1, naming each file that is not what it would write.
"""
import os
import re
import sys
import textwrap

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
COMMANDS = ["capture", "devices", "record", "view", "export", "publish", "serve"]
# The guide's pages (docs/NAME.md), as the README lists them.
DOCS = ["host-interface", "command-line", "measurement", "recordings", "python", "publishing",
        "serving", "rtsp", "modbus", "gstreamer", "cameras", "windows", "benchmarks", "changes"]


def read(path):
    with open(os.path.join(ROOT, path), encoding="utf-8") as f:
        return f.read()


def sections(text):
    """The [name] sections of about.txt: name -> list of lines (comments and blanks out)."""
    out, name = {}, None
    for line in text.splitlines():
        if line.startswith("#") or not line.strip():
            continue
        m = re.fullmatch(r"\[(.+)\]", line.strip())
        if m:
            name = m.group(1)
            out[name] = []
        elif name is not None:
            out[name].append(line.strip())
    return out


def entries(lines):
    """ "name: text" lines as (name, text) pairs."""
    pairs = []
    for line in lines:
        name, _, text = line.partition(": ")
        pairs.append((name, text))
    return pairs


def exports():
    """(name, ordinal) of the .def's exports, in its order."""
    found = []
    for line in read("src/platform/quillet.def").splitlines():
        m = re.fullmatch(r"\s+(\w+)\s+@(\d+)\s*", line)
        if m:
            found.append((m.group(1), int(m.group(2))))
    return found


def check_source(about):
    """The functions of about.txt are those of the .def, and every command has its options."""
    named = [n for n, _ in entries(about["functions"])]
    exported = [n for n, _ in exports()]
    if sorted(named) != sorted(exported):
        sys.exit("make-texts: packaging/about.txt's functions are not the .def's: missing %s, "
                 "extra %s" % (sorted(set(exported) - set(named)), sorted(set(named) - set(exported))))
    commands = [n for n, _ in entries(about["commands"])]
    if commands != COMMANDS:
        sys.exit("make-texts: packaging/about.txt's commands are %s, not %s" % (commands, COMMANDS))


def check_docs():
    """The README and the guide's pages link only to files that exist; every page of DOCS is
    there, linked from the README, and starts with a runnable example (an indented command
    before its first section)."""
    wrong = []
    readme = read("README.md")
    for name in DOCS:
        path = "docs/%s.md" % name
        if not os.path.exists(os.path.join(ROOT, path)):
            wrong.append("%s is missing" % path)
            continue
        if "](%s)" % path not in readme:
            wrong.append("the README does not link %s" % path)
        head = read(path).split("\n## ", 1)[0]
        if not re.search(r"^    \S", head, re.M):
            wrong.append("%s does not start with an example" % path)
    for path in ["README.md"] + ["docs/%s.md" % n for n in DOCS]:
        if not os.path.exists(os.path.join(ROOT, path)):
            continue
        folder = os.path.dirname(path)
        for target in re.findall(r"\]\(([^)#:]+)(?:#[^)]*)?\)", read(path)):
            if not os.path.exists(os.path.join(ROOT, folder, target)):
                wrong.append("%s links %s, which is not there" % (path, target))
    if wrong:
        sys.exit("make-texts: " + "; ".join(wrong))


def debian_description(about):
    """The Description field: the summary, then the long text with its leading spaces."""
    paragraphs = list(about["description"])
    paragraphs.append("The package holds the shared library with its header, CMake package and "
                      "pkg-config file, the Python package quillet (ctypes and numpy), a udev "
                      "rule that gives the camera's video nodes to the video group, the "
                      "GStreamer element quilletsrc (a live source of a camera), and the "
                      "quillet command line: " +
                      "; ".join("quillet %s, %s" % (n, t.split(":")[0]) for n, t in
                                entries(about["commands"])) + ".")
    paragraphs.append("The library exports " +
                      ", ".join(n for n, _ in exports()) + ".")
    lines = ["Description: " + about["summary"][0]]
    for i, p in enumerate(paragraphs):
        if i > 0:
            lines.append(" .")
        lines.extend(" " + w for w in textwrap.wrap(p, 78, break_on_hyphens=False))
    return "\n".join(lines) + "\n"


def control(about):
    text = read("packaging/debian/control.in")
    head = text[:text.index("Description:")]
    return head + debian_description(about)


def roff(text):
    """Text for the man page: hyphens and backslashes escaped, no line starting with a dot."""
    text = text.replace("\\", "\\e").replace("-", "\\-")
    return "\n".join(("\\&" + l if l.startswith((".", "'")) else l) for l in text.split("\n"))


def man(about):
    out = ['.TH QUILLET 1 "" "quillet" "User Commands"', ".SH NAME",
           "quillet \\- " + roff(about["summary"][0].replace("library and command line for",
                                                              "capture, record, view and list"))]
    out.append(".SH SYNOPSIS")
    for i, name in enumerate(COMMANDS):
        if i > 0:
            out.append(".br")
        operands = [o for o, _ in entries(about["options " + name]) if not o.startswith("-")]
        out += [".B quillet " + name] + [".I " + o for o in operands] + [".RI [ options ]"]
    out += [".br", ".B quillet", ".I command", ".B \\-\\-help", ".br", ".B quillet \\-\\-version"]
    out.append(".SH DESCRIPTION")
    for i, p in enumerate(about["description"]):
        if i > 0:
            out.append(".PP")
        out.append(roff(p))
    out += [".PP", ".B quillet",
            "is a host of libquillet like any other: it loads the library at run time and calls "
            "its functions by name."]
    out.append(".SH COMMANDS")
    summaries = dict(entries(about["commands"]))
    for name in COMMANDS:
        out += [".SS quillet " + name, roff(summaries[name] + ".")]
        for option, text in entries(about["options " + name]):
            if not option.startswith("-"):
                out += [".TP", ".I " + roff(option), roff(text)]
                continue
            flag, _, value = option.partition(" ")
            out += [".TP", ".B " + roff(flag) + (" " + "\\fI" + roff(value) + "\\fR" if value else ""),
                    roff(text)]
        if name != "devices":
            out += [".TP", ".I measurement options", "as below."]
        if "keys " + name in about:
            out += [".PP", "Keys of its window:"]
            for key, text in entries(about["keys " + name]):
                out += [".TP", ".B " + roff(key), roff(text)]
    out += [".SS Measurement options",
            "capture, record, view, export and publish correct the temperatures they show, "
            "write and publish for the object's emissivity and surroundings; the raw PNG, the "
            "published frame and the recording keep the camera's values. Of a replayed "
            "recording, each option given replaces its field of the recording's settings, and "
            "any --region replaces all of its regions."]
    for option, text in entries(about["options measurement"]):
        flag, _, value = option.partition(" ")
        out += [".TP", ".B " + roff(flag) + " \\fI" + roff(value) + "\\fR", roff(text)]
    out.append(".SH LIBRARY FUNCTIONS")
    out.append("libquillet.so.0 exports these functions (declared in quillet.h):")
    for name, text in entries(about["functions"]):
        out += [".TP", ".B " + roff(name), roff(text)]
    out.append(".SH ENVIRONMENT")
    for name, text in entries(about["environment"]):
        out += [".TP", ".B " + roff(name), roff(text)]
    out.append(".SH EXAMPLES")
    for command, text in entries(about["examples"]):
        out += [".TP", ".B " + roff(command), roff(text[0].upper() + text[1:] + ".")]
    out += [".SH EXIT STATUS", roff(about["exit status"][0])]
    out += [".SH FILES", ".TP", ".I /lib/udev/rules.d/60\\-quillet\\-camera.rules",
            "gives the camera's video nodes to the", ".B video",
            "group, so that its members open it without root.",
            ".SH SEE ALSO", ".I /usr/share/doc/quillet/README.md",
            "and the guide's pages beside it in",
            ".IR /usr/share/doc/quillet/docs/ :",
            ", ".join(DOCS) + "."]
    return "\n".join(out) + "\n"


def readme(about):
    text = "".join(l for l in read("packaging/windows/README.txt.in").splitlines(True)
                   if not l.startswith("#"))
    description = "\n\n".join(textwrap.fill(p, 96, break_on_hyphens=False)
                              for p in about["description"])
    ordinals = dict(exports())
    texts = dict(entries(about["functions"]))
    functions = "\n".join("    %2d  %-32s %s" % (ordinals[n], n, texts[n])
                          for n, _ in exports())
    commands = []
    for name, summary in entries(about["commands"]):
        commands.append("\n".join(textwrap.wrap("quillet %s: %s" % (name, summary), 92,
                                                initial_indent="    ", subsequent_indent="        ",
                                                break_on_hyphens=False)))
    commands.append("    quillet COMMAND --help tells its options; quillet --version the version.")
    return (text.replace("@DESCRIPTION@", description).replace("@FUNCTIONS@", functions)
            .replace("@COMMANDS@", "\n".join(commands)))


def main():
    check = sys.argv[1:] == ["--check"]
    if sys.argv[1:] not in ([], ["--check"]):
        sys.exit(__doc__)
    about = sections(read("packaging/about.txt"))
    check_source(about)
    check_docs()
    outputs = {"packaging/debian/control.in": control(about),
               "packaging/man/quillet.1": man(about),
               "packaging/windows/README.txt": readme(about)}
    stale = []
    for path, text in outputs.items():
        full = os.path.join(ROOT, path)
        current = open(full, encoding="utf-8").read() if os.path.exists(full) else None
        if current == text:
            continue
        if check:
            stale.append(path)
        else:
            with open(full, "w", encoding="utf-8") as f:
                f.write(text)
            print("make-texts: wrote " + path)
    if stale:
        sys.exit("make-texts: not made from packaging/about.txt (run scripts/make-texts.py): " +
                 ", ".join(stale))


if __name__ == "__main__":
    main()
