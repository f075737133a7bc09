"""quillet serve --modbus read and written by Modbus clients no one here wrote: pymodbus and
mbpoll, against a simulated camera with regions, and a real Mosquitto broker for the alarm's
MQTT side. Every wait is bounded; nothing here measures time.

Run by ctest with QUILLET_CLI (the built program) and MODBUS_TABLE_DOC (which gives the register
table as JSON) in the environment."""
import json
import math
import os
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.request

from pymodbus.client import ModbusTcpClient

QUILLET = os.environ.get("QUILLET_CLI", "quillet")
# a cross build's programs run through the emulator (qemu-aarch64 and its root)
EMULATOR = os.environ.get("QUILLET_TEST_EMULATOR", "").split()
TABLE = json.loads(subprocess.run([*EMULATOR, os.environ.get("MODBUS_TABLE_DOC", "modbus_table_doc"), "--json"],
                                  check=True, capture_output=True, text=True).stdout)

# The simulated room: its kettle near (202, 123) at about 60 C, the rest about 20 C.
KETTLE = "kettle:box:190,110,215,135:above=80"
WALL = "wall:box:100,60,140,90:below=0"
WAIT_S = 30  # the bound of every wait

ILLEGAL_FUNCTION, ILLEGAL_ADDRESS, ILLEGAL_VALUE, GATEWAY_TARGET = 1, 2, 3, 11


def entry(space, name, kind):
    for e in TABLE["entries"]:
        if e["space"] == space and e["name"] == name and e["kind"] == kind:
            return e
    raise KeyError((space, name, kind))


def address(space, name, kind, slot=0):
    e = entry(space, name, kind)
    return e["address"] + e["stride"] * slot


def float_words(value):
    high, low = struct.unpack(">HH", struct.pack(">f", value))
    return [high, low]


def words_float(high, low):
    return struct.unpack(">f", struct.pack(">HH", high, low))[0]


def tenths(word):
    signed = word - 65536 if word >= 32768 else word
    return math.nan if signed == -32768 else signed / 10.0


def until(what, condition):
    """Polls condition until it gives something true; fails after WAIT_S."""
    deadline = time.monotonic() + WAIT_S
    while time.monotonic() < deadline:
        got = condition()
        if got:
            return got
        time.sleep(0.02)
    raise AssertionError("never: " + what)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Serve:
    """quillet serve with a simulated camera, its Modbus and HTTP ports read from what it prints."""

    def __init__(self, *extra, regions=(KETTLE, WALL), modbus="0"):
        args = [*EMULATOR, QUILLET, "serve", "--camera", "sim=cam", "--http", "127.0.0.1:0",
                "--modbus", modbus] + [a for r in regions for a in ("--region", r)] + list(extra)
        self.process = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        text=True)
        self.modbus_port = self.http = None
        # a serve that prints neither line is ended, and its readline with it
        watchdog = threading.Timer(WAIT_S, self.process.kill)
        watchdog.start()
        while self.modbus_port is None or self.http is None:
            line = self.process.stdout.readline()
            if not line:
                break
            if line.startswith("quillet serve: modbus "):
                self.modbus_port = int(line.split()[3].rstrip(",").rsplit(":", 1)[1])
            elif line.startswith("quillet serve: http://"):
                self.http = line.split()[2].rstrip("/")
        watchdog.cancel()
        if self.modbus_port is None or self.http is None:
            self.process.kill()
            raise AssertionError("serve did not start: " + self.process.communicate()[1])
        # the camera's first frame (the API answers 503 before it)
        def first_frame():
            try:
                return self.api("measurement")["sequence"] > 0
            except OSError:
                return False

        try:
            until("a first frame", first_frame)
        except AssertionError:
            self.stop()
            raise

    def api(self, what=""):
        url = self.http + "/api/cameras" + ("/cam/" + what if what else "")
        with urllib.request.urlopen(url, timeout=WAIT_S) as r:
            return json.loads(r.read())

    def settings(self):
        return self.api()["cameras"][0]

    def client(self, host="127.0.0.1"):
        c = ModbusTcpClient(host, port=self.modbus_port, timeout=5)
        if not c.connect():
            raise AssertionError("no Modbus connection")
        return c

    def stop(self):
        """Stops serve as SIGTERM does; its exit status."""
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.communicate(timeout=WAIT_S)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.communicate()
            return "hung"
        return self.process.returncode

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        status = self.stop()
        if exc[0] is None and status != 0:
            raise AssertionError(f"serve ended with {status}")


def read_space(client, space, unit=1):
    """Every register (or bit) of a space, read in the largest pieces the protocol allows."""
    size = TABLE["sizes"][space]
    out = []
    step = 2000 if space == "discrete" else 125
    for start in range(0, size, step):
        count = min(step, size - start)
        if space == "input":
            r = client.read_input_registers(start, count, slave=unit)
        elif space == "holding":
            r = client.read_holding_registers(start, count, slave=unit)
        else:
            r = client.read_discrete_inputs(start, count, slave=unit)
        assert not r.isError(), r
        out += (r.bits[:count] if space == "discrete" else r.registers)
    return out


def decode(space_values, e, slot):
    a = e["address"] + e["stride"] * slot
    kind = e["kind"]
    if kind == "float32":
        return words_float(space_values[a], space_values[a + 1])
    if kind == "uint32":
        return space_values[a] << 16 | space_values[a + 1]
    if kind == "tenths":
        return tenths(space_values[a])
    if kind == "int16":
        return space_values[a] - 65536 if space_values[a] >= 32768 else space_values[a]
    if kind == "thousandths":
        return space_values[a] / 1000.0
    return int(space_values[a])


def mbpoll(port, *args, write=()):
    """mbpoll's exit status, the values it read by reference ({address: text}) and its output."""
    run = subprocess.run(["mbpoll", "-m", "tcp", "-p", str(port), "-0", "-1", "-q", *args,
                          "127.0.0.1", *[str(w) for w in write]],
                         capture_output=True, text=True, timeout=WAIT_S)
    values = {}
    for line in run.stdout.splitlines():
        if line.startswith("[") and "]:" in line:
            ref, text = line[1:].split("]:", 1)
            values[int(ref)] = text.split()[0]
    return run.returncode, values, run.stdout + run.stderr


def same(a, b, within):
    return (math.isnan(a) and math.isnan(b)) or abs(a - b) <= within


class Reading(unittest.TestCase):
    def test_every_register_of_the_table_by_both_clients(self):
        with Serve() as serve:
            client = serve.client()
            spaces = {s: read_space(client, s) for s in ("input", "discrete", "holding")}
            measured = serve.api("measurement")
            client.close()
            regions = {r["name"]: r for r in measured["regions"]}
            by_name = {}
            for e in TABLE["entries"]:
                for slot in range(TABLE["slots"] if e["stride"] else 1):
                    by_name.setdefault((e["space"], e["name"], slot), []).append(
                        (e["kind"], decode(spaces[e["space"]], e, slot)))
            # the same value as tenths and as a float, where the table has both
            for key, values in by_name.items():
                with self.subTest(key=key):
                    kinds = dict(values)
                    if "tenths" in kinds and "float32" in kinds:
                        self.assertTrue(same(kinds["tenths"], kinds["float32"], 0.051), values)
            value = lambda space, name, slot=0, kind="float32": dict(by_name[(space, name, slot)])[kind]
            self.assertEqual(value("input", "status", kind="uint16"), 1)
            self.assertEqual(value("input", "regions", kind="uint16"), 2)
            self.assertGreater(value("input", "sequence", kind="uint32"), 0)
            # against the API's measurement of a frame close by (the room barely changes)
            for name in ("min", "max", "mean"):
                self.assertTrue(same(value("input", "frame " + name), measured[name + "_c"], 1.0),
                                name)
                for slot, region in enumerate(("kettle", "wall")):
                    self.assertTrue(same(value("input", "region " + name, slot),
                                         regions[region][name + "_c"], 1.0), (region, name))
            self.assertGreater(value("input", "region max", 0), 45)  # the kettle
            self.assertLess(value("input", "region max", 1), 35)     # the wall
            for slot in range(2, TABLE["slots"]):
                self.assertTrue(math.isnan(value("input", "region max", slot)), slot)
                self.assertEqual(value("input", "region state", slot, "int16"), 0)
            # nothing is beyond its threshold in the room as it is
            for slot in (0, 1):
                self.assertEqual(value("input", "region state", slot, "int16"), 0)
                self.assertEqual(value("discrete", "region alarm", slot, "bit"), 0)
                self.assertEqual(value("discrete", "region warning", slot, "bit"), 0)
            self.assertEqual(value("holding", "emissivity", kind="thousandths"), 1.0)
            self.assertEqual(value("holding", "above", 0), 80.0)
            self.assertEqual(value("holding", "above", 0, "tenths"), 80.0)
            self.assertTrue(math.isnan(value("holding", "below", 0)))
            self.assertEqual(value("holding", "below", 1, "tenths"), 0.0)
            self.assertTrue(math.isnan(value("holding", "above", 2, "tenths")))

            # mbpoll: each space in pieces, 16-bit and float (high word first, -B) alike
            for space, kind_flag in (("input", "3"), ("holding", "4"), ("discrete", "1")):
                size = TABLE["sizes"][space]
                for start in range(0, size, 100):
                    count = min(100, size - start)
                    status, got, text = mbpoll(serve.modbus_port, "-a", "1", "-t", kind_flag,
                                               "-r", str(start), "-c", str(count))
                    self.assertEqual(status, 0, text)
                    self.assertEqual(sorted(got), list(range(start, start + count)), text)
                    for a in range(start, start + count):
                        mine = spaces[space][a]
                        theirs = int(got[a])
                        if space == "input" and a >= 2:
                            continue  # another frame's sequence and values (floats below)
                        self.assertEqual(theirs, mine, (space, a))
            for space, flag in (("input", "3:float"), ("holding", "4:float")):
                for e in TABLE["entries"]:
                    if e["space"] != space or e["kind"] != "float32":
                        continue
                    for slot in (0, 1, 2):
                        a = e["address"] + e["stride"] * slot
                        status, got, text = mbpoll(serve.modbus_port, "-a", "1", "-t", flag, "-B",
                                                   "-r", str(a), "-c", "1")
                        self.assertEqual(status, 0, text)
                        mine = decode(spaces[space], e, slot)
                        self.assertTrue(same(float(got[a]), mine, 1.0), (e["name"], slot, text))

    def test_a_unit_without_a_camera_is_refused(self):
        with Serve() as serve:
            client = serve.client()
            for unit in (0, 2, 247):
                with self.subTest(unit=unit):
                    r = client.read_input_registers(0, 2, slave=unit)
                    self.assertTrue(r.isError(), r)
                    self.assertEqual(r.exception_code, GATEWAY_TARGET)
            # and the connection still answers
            self.assertFalse(client.read_input_registers(0, 2, slave=1).isError())
            client.close()


class Start(unittest.TestCase):
    def test_an_address_that_cannot_be_had_or_read_is_refused_with_its_reason(self):
        with Serve() as first:
            cases = [(f"127.0.0.1:{first.modbus_port}", 1, "cannot listen"),
                     ("plc:502", 2, "--modbus: the address"),
                     ("127.0.0.1:65536", 2, "--modbus: the port")]
            for modbus, status, reason in cases:
                with self.subTest(modbus=modbus):
                    run = subprocess.run([*EMULATOR, QUILLET, "serve", "--camera", "sim", "--http",
                                          "127.0.0.1:0", "--modbus", modbus],
                                         capture_output=True, text=True, timeout=WAIT_S)
                    self.assertEqual(run.returncode, status, run.stderr)
                    self.assertIn(reason, run.stderr)
            # the first one is still there
            client = first.client()
            self.assertFalse(client.read_input_registers(0, 1, slave=1).isError())
            client.close()


class Writing(unittest.TestCase):
    def test_the_emissivity_changes_the_next_frames(self):
        with Serve() as serve:
            client = serve.client()
            first = read_space(client, "input")
            max_before = words_float(first[10], first[11])
            r = client.write_register(address("holding", "emissivity", "thousandths"), 500, slave=1)
            self.assertFalse(r.isError(), r)
            self.assertEqual(serve.settings()["settings"]["emissivity"], 0.5)
            self.assertEqual(client.read_holding_registers(0, 1, slave=1).registers, [500])

            def hotter():
                regs = client.read_input_registers(0, 14, slave=1).registers
                return words_float(regs[10], regs[11]) > max_before + 5

            until("the kettle hotter at emissivity 0.5", hotter)
            client.close()

    def test_refused_writes_answer_an_exception_and_change_nothing(self):
        kettle_above = address("holding", "above", "float32", 0)
        cases = [
            ("emissivity too low", "emissivity", [5], ILLEGAL_VALUE),
            ("emissivity above 1", "emissivity", [1001], ILLEGAL_VALUE),
            ("a threshold too hot", address("holding", "above", "tenths", 0), [25000],
             ILLEGAL_VALUE),
            ("an infinite threshold", kettle_above, float_words(math.inf), ILLEGAL_VALUE),
            ("a float's high word alone", kettle_above, float_words(40.0)[:1], ILLEGAL_ADDRESS),
            ("a float's low word alone", kettle_above + 1, float_words(40.0)[1:],
             ILLEGAL_ADDRESS),
            ("a float and half the next", kettle_above, float_words(40.0) + [0x4220],
             ILLEGAL_ADDRESS),
            ("a slot without a region", address("holding", "above", "tenths", 2), [300],
             ILLEGAL_ADDRESS),
            ("no such register", 1, [1], ILLEGAL_ADDRESS),
        ]
        with Serve() as serve:
            client = serve.client()
            holding = read_space(client, "holding")
            settings = serve.settings()
            for what, where, values, code in cases:
                with self.subTest(what):
                    if where == "emissivity":
                        where = address("holding", "emissivity", "thousandths")
                    r = client.write_registers(where, values, slave=1)
                    self.assertTrue(r.isError(), r)
                    self.assertEqual(r.exception_code, code)
                    if len(values) == 1:
                        r = client.write_register(where, values[0], slave=1)
                        self.assertEqual(r.exception_code, code)
            self.assertEqual(read_space(client, "holding"), holding)
            after = serve.settings()
            self.assertEqual(after["settings"], settings["settings"])
            self.assertEqual(after["regions"], settings["regions"])
            client.close()
            # mbpoll says so too
            status, _, text = mbpoll(serve.modbus_port, "-a", "1", "-t", "4", "-r", "0", write=[5])
            self.assertNotEqual(status, 0)
            self.assertIn("Illegal data value", text)
            self.assertEqual(serve.settings()["settings"], settings["settings"])


class OffLoopback(unittest.TestCase):
    """serve listening beyond loopback, which a test does only in a network of its own."""

    def setUp(self):
        self.address = os.environ.get("QUILLET_TEST_PRIVATE_NETWORK")
        if not self.address:
            self.skipTest("listens beyond loopback: runs in a network of its own, "
                          "as modbus_serve_off_loopback")

    def test_off_loopback_the_holding_registers_are_read_only_unless_writable(self):
        # the network's own address, not every address: 0.0.0.0 reads as not loopback the same
        # way (modbus_unit_test's address table)
        for extra, code in (((), ILLEGAL_FUNCTION), (("--modbus-writable",), None)):
            with self.subTest(extra=extra), Serve(*extra, modbus=self.address + ":0") as serve:
                client = serve.client(self.address)
                r = client.write_register(0, 800, slave=1)
                if code is None:
                    self.assertFalse(r.isError(), r)
                    self.assertEqual(serve.settings()["settings"]["emissivity"], 0.8)
                else:
                    self.assertTrue(r.isError(), r)
                    self.assertEqual(r.exception_code, code)
                    self.assertEqual(serve.settings()["settings"]["emissivity"], 1)
                    self.assertFalse(client.read_holding_registers(0, 1, slave=1).isError())
                client.close()


class Alarm(unittest.TestCase):
    def test_the_alarm_bit_rises_with_the_mqtt_alarm_of_the_same_frame(self):
        broker_dir = tempfile.mkdtemp(prefix="modbus-mqtt-")
        port = free_port()
        with open(os.path.join(broker_dir, "mosquitto.conf"), "w") as f:
            f.write(f"listener {port} 127.0.0.1\nallow_anonymous true\npersistence false\n")
        mosquitto = shutil.which("mosquitto") or "/usr/sbin/mosquitto"
        broker = subprocess.Popen([mosquitto, "-c", os.path.join(broker_dir, "mosquitto.conf")],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        sub = None
        try:
            def broker_up():
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=1).close()
                    return True
                except OSError:
                    return False

            until("the broker", broker_up)
            sub = subprocess.Popen(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(port), "-v",
                                    "-t", "qt/cam/alarm/#"], stdout=subprocess.PIPE, text=True)
            lines = []
            threading.Thread(target=lambda: lines.extend(sub.stdout), daemon=True).start()
            with Serve("--broker", f"mqtt://127.0.0.1:{port}", "--topic", "qt") as serve:
                client = serve.client()
                state_at = address("input", "region state", "int16", 0)
                self.assertLess(state_at, 125)

                def frame():  # the sequence and the kettle's state of one frame, in one read
                    regs = client.read_input_registers(0, state_at + 1, slave=1).registers
                    return regs[2] << 16 | regs[3], regs[state_at]

                before = frame()
                self.assertEqual(before[1], 0)
                r = client.write_registers(address("holding", "above", "float32", 0),
                                           float_words(40.0), slave=1)
                self.assertFalse(r.isError(), r)
                clear = [before]

                def risen():
                    f = frame()
                    if f[1] == 0:
                        clear.append(f)
                        return None
                    return f

                rise = until("the kettle's state above", risen)
                self.assertEqual(rise[1], 1)
                self.assertEqual(client.read_discrete_inputs(0, 2, slave=1).bits[:2],
                                 [True, False])
                def above():
                    for line in list(lines):
                        if line.startswith("qt/cam/alarm/kettle "):
                            message = json.loads(line.split(" ", 1)[1])
                            if message["state"] != "clear":
                                return message
                    return None

                alarm = until("the MQTT alarm", above)
                self.assertEqual(alarm["state"], "above")
                self.assertEqual(alarm["threshold"], 40)
                # the frame whose alarm MQTT told lies between the last clear read and the first
                # above read: the same frame changed both
                self.assertLess(clear[-1][0], alarm["sequence"])
                self.assertLessEqual(alarm["sequence"], rise[0])
                client.close()
        finally:
            for p in (sub, broker):
                if p is not None:
                    p.terminate()
                    p.wait(timeout=WAIT_S)
            if sub is not None:
                sub.stdout.close()
            shutil.rmtree(broker_dir, ignore_errors=True)


class Load(unittest.TestCase):
    def test_eight_clients_and_a_silent_one_do_not_hold_back_the_camera(self):
        with Serve() as serve:
            silent = socket.create_connection(("127.0.0.1", serve.modbus_port))
            # one that starts a request and never ends it
            stalled = socket.create_connection(("127.0.0.1", serve.modbus_port))
            stalled.sendall(b"\x00\x01\x00")
            seen = [set() for _ in range(8)]
            errors = []

            def poll(i):
                try:
                    c = serve.client()
                    deadline = time.monotonic() + WAIT_S
                    while len(seen[i]) < 20 and time.monotonic() < deadline:
                        r = c.read_input_registers(0, 14, slave=1)
                        if r.isError():
                            errors.append(r)
                            break
                        seen[i].add(r.registers[2] << 16 | r.registers[3])
                    c.close()
                except Exception as e:  # noqa: BLE001 - reported below
                    errors.append(e)

            start = serve.api("measurement")["sequence"]
            threads = [threading.Thread(target=poll, args=(i,)) for i in range(8)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(WAIT_S + 5)
            self.assertEqual(errors, [])
            # each client saw the camera's frames go on under the load
            for i, s in enumerate(seen):
                self.assertGreaterEqual(len(s), 20, i)
            # and the camera stayed online: its frames kept coming throughout
            camera = serve.api()["cameras"][0]
            self.assertGreater(camera["sequence"], start + 19)
            self.assertEqual(camera["state"], "online")
            client = serve.client()
            self.assertEqual(client.read_input_registers(0, 1, slave=1).registers, [1])
            client.close()
            silent.close()
            stalled.close()

    def test_connections_are_bounded_and_a_closed_one_frees_its_place(self):
        with Serve() as serve:
            held = [socket.create_connection(("127.0.0.1", serve.modbus_port)) for _ in range(16)]
            extra = socket.create_connection(("127.0.0.1", serve.modbus_port))
            extra.settimeout(WAIT_S)
            self.assertEqual(extra.recv(1), b"", "the 17th connection is closed at once")
            extra.close()
            held.pop().close()

            def a_client_reads():
                try:
                    c = ModbusTcpClient("127.0.0.1", port=serve.modbus_port, timeout=2)
                    ok = c.connect() and not c.read_input_registers(0, 1, slave=1).isError()
                    c.close()
                    return ok
                except Exception:  # noqa: BLE001 - a refusal while the place is still taken
                    return False

            until("a place for a new client", a_client_reads)
            for s in held:
                s.close()


if __name__ == "__main__":
    unittest.main()
