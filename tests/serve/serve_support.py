"""What the serve tests run against: quillet serve as a child process on a free port of its own,
curl as the HTTP client, a Mosquitto broker of the test's own, and bounded waits."""
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time

QUILLET = os.environ.get("QUILLET_CLI", "quillet")
# a cross build's programs run through the emulator (qemu-aarch64 and its root)
EMULATOR = os.environ.get("QUILLET_TEST_EMULATOR", "").split()
LIBRARY = os.environ.get("QUILLET_LIBRARY", "")
WAIT_S = 20.0


def wait_for(condition, timeout_s=WAIT_S, step_s=0.05):
    """Polls condition until it gives something true, at most timeout_s; returns its last value."""
    deadline = time.monotonic() + timeout_s
    value = condition()
    while not value and time.monotonic() < deadline:
        time.sleep(step_s)
        value = condition()
    return value


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Serve:
    """quillet serve with args, in a process group of its own; its URL read from its first line."""

    def __init__(self, args, env=None, work=None):
        self.work = work or tempfile.mkdtemp(prefix="serve-")
        self.out_path = os.path.join(self.work, "serve.out")
        self.err_path = os.path.join(self.work, "serve.err")
        full_env = dict(os.environ)
        full_env.update(env or {})
        if LIBRARY:
            full_env["QUILLET_LIBRARY"] = LIBRARY
        argv = [*EMULATOR, QUILLET, "serve"] + list(args)
        if "--http" not in args:
            argv += ["--http", "127.0.0.1:0"]
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            self.process = subprocess.Popen(argv, stdout=out, stderr=err, env=full_env,
                                            start_new_session=True)
        self.url = None

    def wait_url(self):
        def found():
            with open(self.out_path, encoding="utf-8", errors="replace") as f:
                m = re.search(r"(https?://[0-9.]+:[0-9]+/)", f.read())
            return m.group(1) if m else (self.process.poll() is not None and "gone")
        got = wait_for(found)
        if not got or got == "gone":
            raise AssertionError("serve gave no URL: " + self.err())
        self.url = got
        self.port = int(got.rsplit(":", 1)[1].strip("/"))
        return self

    def err(self):
        with open(self.err_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def stop(self, expect=0):
        """Ends it with SIGTERM; it must end by itself with status expect (a sanitizer's report
        is a status of its own). None takes any."""
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGTERM)
            try:
                self.process.wait(WAIT_S)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait()
                raise AssertionError("serve did not end on SIGTERM: " + self.err())
        if expect is not None and self.process.returncode != expect:
            raise AssertionError("serve ended with %s: %s" % (self.process.returncode, self.err()))
        return self.process.returncode

    def ws_url(self, path):
        return self.url.replace("http", "ws", 1) + path.lstrip("/")


def curl(url, *args, body_to=None):
    """curl's answer: (status, headers text, body bytes)."""
    with tempfile.NamedTemporaryFile() as headers, tempfile.NamedTemporaryFile() as body:
        run = subprocess.run(["curl", "-s", "-S", "-m", "20", "-D", headers.name, "-o", body.name,
                              "-w", "%{http_code}", *args, url],
                             capture_output=True, text=True, check=False)
        status = int(run.stdout.strip() or 0)
        with open(headers.name, encoding="latin-1") as h, open(body.name, "rb") as b:
            return status, h.read(), b.read()


def curl_json(url, *args):
    status, _, body = curl(url, *args)
    return status, json.loads(body.decode("utf-8")) if body else None


def record(path, seconds):
    """A recording of the simulated camera, seconds long."""
    env = dict(os.environ)
    if LIBRARY:
        env["QUILLET_LIBRARY"] = LIBRARY
    subprocess.run([*EMULATOR, QUILLET, "record", "--camera", "sim", "--seconds", str(seconds), "--out", path],
                   check=True, capture_output=True, env=env, timeout=120)
    return path


class Broker:
    """A Mosquitto broker of the test's own on a free port; killed and started again on it."""

    def __init__(self, work):
        self.work = work
        self.port = free_port()
        self.conf = os.path.join(work, "mosquitto.conf")
        with open(self.conf, "w", encoding="utf-8") as f:
            f.write(f"listener {self.port} 127.0.0.1\nallow_anonymous true\n")
        self.process = None
        self.start()

    def start(self):
        log = open(os.path.join(self.work, "mosquitto.log"), "ab")
        self.process = subprocess.Popen(["mosquitto", "-c", self.conf], stdout=log, stderr=log,
                                        start_new_session=True)

        def up():
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.5):
                    return True
            except OSError:
                return False
        if not wait_for(up):
            raise AssertionError("the broker did not start")

    def kill(self):
        if self.process and self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait()


def mqtt_messages(port, topic, count, timeout_s=WAIT_S):
    """The first count messages on topic, by mosquitto_sub; as (topic, payload text) pairs."""
    run = subprocess.run(["mosquitto_sub", "-p", str(port), "-t", topic, "-C", str(count), "-v",
                          "-W", str(int(timeout_s))], capture_output=True, text=True, check=False)
    out = []
    for line in run.stdout.splitlines():
        name, _, payload = line.partition(" ")
        out.append((name, payload))
    return out


def have(*programs):
    return all(shutil.which(p) for p in programs)
