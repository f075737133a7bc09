"""quillet serve through a pulled cable: the simulated camera's unplug fault, as the API, the live
WebSocket, MQTT, Modbus and RTSP see it; with --no-reconnect, the camera's end. Two simulated
cameras, the cable pulled on the first only: the second is the clock the waits are counted by."""
import json
import os
import re
import subprocess
import tempfile
import threading
import time
import unittest

import websocket

from browser_support import browser, have_browser, text_of
from serve_support import Broker, Serve, curl_json, have, wait_for, WAIT_S

# Camera 0 is gone from its fetch 150 (six seconds in at 25 frames a second, time for a slow
# machine to start serving and the test to watch) for two seconds.
ENV = {"QUILLET_SIM_DEVICES": "0bda:3901,0bda:3901", "QUILLET_SIM_FAULTS": "unplug=150:2000"}
CAMERAS = ["--camera", "sim:0=lost", "--camera", "sim:1=steady"]
LOSS_FRAME = 150
# The longest a return can take after the device is back: the library's longest pause between
# two looks for it, in frames of the steady camera, and as much again for a slow machine.
RETURN_FRAMES = 2 * (2 + 5) * 25
# Modbus: the input register of the camera's status (0 offline, 1 online, 2 reconnecting)
MODBUS_STATUS = 0


def have_pymodbus():
    try:
        import pymodbus.client  # noqa: F401
        return True
    except ImportError:
        return False


class Changes:
    """Polls read() in a thread of its own and keeps each value that differs from the one before,
    in order; a read that fails (None, or an answer cut short) is left out."""

    def __init__(self, read):
        self.read = read
        self.values = []
        self.lock = threading.Lock()
        self.running = True
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while self.running:
            try:
                value = self.read()
            except ValueError:  # a body that is no JSON: only the next look can tell
                value = None
            with self.lock:
                if value is not None and (not self.values or self.values[-1] != value):
                    self.values.append(value)
            time.sleep(0.02)

    def seen(self):
        with self.lock:
            return list(self.values)

    def stop(self):
        self.running = False
        self.thread.join(WAIT_S)


class LiveSequences:
    """The sequences of a camera's live WebSocket, in the order they came, and its last text."""

    def __init__(self, url):
        self.ws = websocket.create_connection(url, timeout=WAIT_S)
        self.sequences = []
        self.ended = None
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while True:
            try:
                message = self.ws.recv()
            except Exception:  # closed, by the test or by the server at the camera's end
                return
            if not isinstance(message, str) or not message:
                continue
            text = json.loads(message)
            with self.lock:
                if "sequence" in text:
                    self.sequences.append(text["sequence"])
                else:
                    self.ended = text

    def seen(self):
        with self.lock:
            return list(self.sequences), self.ended

    def close(self):
        self.ws.close()
        self.thread.join(WAIT_S)


def cameras(serve):
    status, body = curl_json(serve.url + "api/cameras")
    return {c["id"]: c for c in body["cameras"]} if status == 200 and body else None


def api_state(serve):
    listed = cameras(serve)
    return (listed["lost"]["state"], listed["lost"]["reconnects"]) if listed else None


def steady_sequence(serve):
    listed = cameras(serve)
    return listed["steady"]["sequence"] if listed else 0


def modbus_reader(port):
    from pymodbus.client import ModbusTcpClient
    client = ModbusTcpClient("127.0.0.1", port=port, timeout=5)

    def read():
        try:
            if not client.connected:
                client.connect()
            r = client.read_input_registers(MODBUS_STATUS, 1, slave=1)
            return None if r.isError() else r.registers[0]
        except Exception:  # not listening yet, or a dropped connection taken again next time
            return None
    return client, read


def mqtt_statuses(port, topic):
    """mosquitto_sub on topic until the test ends it: its lines go to a file, read by statuses()."""
    out = tempfile.NamedTemporaryFile(prefix="serve-status-", delete=False)
    process = subprocess.Popen(["mosquitto_sub", "-p", str(port), "-t", topic],
                               stdout=out, stderr=subprocess.DEVNULL)

    def statuses():
        with open(out.name, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]
    return process, statuses


class ServeReconnect(unittest.TestCase):
    """The cable pulled once; every side of serve sees the camera go and come back."""

    def test_a_lost_camera_is_reconnecting_then_online_with_its_frames_going_on(self):
        work = tempfile.mkdtemp(prefix="serve-back-")
        broker = Broker(work) if have("mosquitto", "mosquitto_sub") else None
        modbus = have_pymodbus()
        args = list(CAMERAS)
        if broker:
            args += ["--broker", "mqtt://127.0.0.1:%d" % broker.port, "--topic", "t"]
        if modbus:
            args += ["--modbus", "127.0.0.1:0"]
        serve = Serve(args, env=ENV, work=work).wait_url()
        watchers = []
        try:
            mqtt = None
            if broker:
                mqtt = mqtt_statuses(broker.port, "t/lost/status")
            if modbus:
                port = wait_for(lambda: re.search(r"modbus 127\.0\.0\.1:(\d+)",
                                                  open(serve.out_path).read()))
                self.assertTrue(port, serve.err())
                client, read = modbus_reader(int(port.group(1)))
                registers = Changes(read)
                watchers.append(registers)
            states = Changes(lambda: api_state(serve))
            watchers.append(states)
            live = LiveSequences(serve.ws_url("api/cameras/lost/live"))
            back = wait_for(lambda: ("online", 1) in states.seen()
                            and any(s > LOSS_FRAME + 25 for s in live.seen()[0]),
                            timeout_s=3 * WAIT_S)
            self.assertTrue(back, "%s %s" % (states.seen(), serve.err()))
            for w in watchers:
                w.stop()

            # the API: online, reconnecting while the library waits, online with one return
            seen = states.seen()
            self.assertEqual(seen[-3:], [("online", 0), ("reconnecting", 0), ("online", 1)],
                             serve.err())
            # the frames go on where they were: no number twice, none back, past the loss
            sequences, ended = live.seen()
            live.close()
            self.assertIsNone(ended)
            self.assertEqual(sequences, sorted(set(sequences)))
            self.assertLess(min(sequences), LOSS_FRAME - 1)
            self.assertEqual(cameras(serve)["steady"]["reconnects"], 0)
            # one line at the loss and one at the return
            err = serve.err()
            self.assertEqual(err.count("lost: the camera is lost; waiting for it to come back"), 1,
                             err)
            self.assertRegex(err, r"lost: the camera is back after \d+\.\d s \(1 reconnect\)")
            if modbus:
                with self.subTest("modbus"):
                    client.close()
                    self.assertEqual(registers.seen()[-3:], [1, 2, 1])
            if mqtt:
                with self.subTest("mqtt"):
                    process, statuses = mqtt
                    got = wait_for(lambda: [(s["state"], s["reconnects"]) for s in statuses()]
                                   [-3:] == [("online", 0), ("reconnecting", 0), ("online", 1)])
                    process.kill()
                    process.wait()
                    self.assertTrue(got, statuses())
        finally:
            for w in watchers:
                w.stop()
            self.assertEqual(serve.stop(), 0, serve.err())
            if broker:
                broker.kill()

    def test_a_stop_while_the_camera_is_away_ends_serve(self):
        # the cable stays out for an hour: only the stop ends the wait for it
        env = dict(ENV, QUILLET_SIM_FAULTS="unplug=%d:3600000" % LOSS_FRAME)
        serve = Serve(CAMERAS, env=env).wait_url()
        try:
            self.assertTrue(wait_for(lambda: api_state(serve) == ("reconnecting", 0) and
                                     cameras(serve)["lost"]["sequence"] >= LOSS_FRAME - 1,
                                     timeout_s=3 * WAIT_S), serve.err())
        finally:
            self.assertEqual(serve.stop(), 0, serve.err())
        self.assertIn("serve stopped by SIGTERM", serve.err())

    def test_without_reconnect_a_lost_camera_goes_offline_and_stays_so(self):
        serve = Serve(CAMERAS + ["--no-reconnect"], env=ENV).wait_url()
        try:
            states = Changes(lambda: api_state(serve))
            live = LiveSequences(serve.ws_url("api/cameras/lost/live"))
            gone = wait_for(lambda: states.seen() and states.seen()[-1] == ("offline", 0),
                            timeout_s=3 * WAIT_S)
            self.assertTrue(gone, "%s %s" % (states.seen(), serve.err()))
            # past the time the device is back and would have been found again
            at_loss = steady_sequence(serve)
            self.assertTrue(wait_for(lambda: steady_sequence(serve) > at_loss + RETURN_FRAMES,
                                     timeout_s=3 * WAIT_S))
            states.stop()
            self.assertEqual(states.seen()[-1], ("offline", 0))
            self.assertNotIn("reconnecting", [s for s, _ in states.seen()])
            # the live feed was told, and ended
            self.assertTrue(wait_for(lambda: live.seen()[1] is not None))
            sequences, ended = live.seen()
            live.close()
            self.assertEqual(ended, {"state": "offline"})
            self.assertLess(max(sequences), LOSS_FRAME)
            self.assertEqual(cameras(serve)["steady"]["state"], "online")
            self.assertIn("the camera lost is offline", serve.err())
            self.assertNotIn("waiting for it to come back", serve.err())
        finally:
            self.assertEqual(serve.stop(), 0, serve.err())


@unittest.skipUnless(have_browser(), "no chromium and chromedriver")
class ServeReconnectPage(unittest.TestCase):
    """The page's camera, its feed open and silent through the loss, says so."""

    def test_the_page_shows_reconnecting_then_online(self):
        serve = Serve(CAMERAS, env=ENV).wait_url()
        driver = browser()
        try:
            driver.get(serve.url)
            shown = Changes(lambda: text_of(driver, 'section[data-camera="lost"] .state'))
            states = Changes(lambda: api_state(serve))

            def back():
                page = shown.seen()
                return ("online", 1) in states.seen() and "reconnecting" in page and \
                    page[-1] == "online"
            got = wait_for(back, timeout_s=3 * WAIT_S)
            shown.stop()
            states.stop()
            self.assertTrue(got, "page %s, API %s" % (shown.seen(), states.seen()))
            page = shown.seen()
            self.assertEqual(page[page.index("reconnecting") - 1:][:3],
                             ["online", "reconnecting", "online"])
            self.assertEqual(text_of(driver, 'section[data-camera="steady"] .state'), "online")
        finally:
            driver.quit()
            self.assertEqual(serve.stop(), 0, serve.err())


@unittest.skipUnless(os.environ.get("QUILLET_SERVE_RTSP") and have("ffmpeg"),
                     "a build without RTSP, or no ffmpeg")
class ServeReconnectRtsp(unittest.TestCase):
    """An RTSP viewer across the loss: the video pauses and goes on, one stream."""

    def test_an_rtsp_viewer_gets_frames_after_the_return(self):
        work = tempfile.mkdtemp(prefix="serve-back-rtsp-")
        serve = Serve(CAMERAS + ["--rtsp", "127.0.0.1:0"], env=ENV, work=work).wait_url()
        try:
            found = wait_for(lambda: re.search(r"(rtsp://127\.0\.0\.1:\d+/lost)",
                                               open(serve.out_path).read()))
            self.assertTrue(found, serve.err())
            log = os.path.join(work, "ffmpeg.log")
            # more frames than the camera cuts before the loss: the last ones come after it
            started_at = cameras(serve)["lost"]["sequence"]
            with open(log, "w") as f:
                viewer = subprocess.Popen(
                    ["ffmpeg", "-nostdin", "-rtsp_transport", "tcp", "-i", found.group(1),
                     "-frames:v", str(LOSS_FRAME + 50), "-vf", "showinfo", "-f", "null", "-"],
                    stdout=subprocess.DEVNULL, stderr=f)
            try:
                viewer.wait(6 * WAIT_S)
            except subprocess.TimeoutExpired:
                viewer.kill()
                viewer.wait()
            with open(log, encoding="utf-8", errors="replace") as f:
                text = f.read()
            self.assertEqual(viewer.returncode, 0, text[-2000:])
            self.assertGreaterEqual(len(re.findall(r"\] n: *\d+ ", text)), LOSS_FRAME + 50,
                                    text[-2000:])
            # it began well before the loss, so that its last frames are from after the return
            self.assertLess(started_at, LOSS_FRAME - 25)
            self.assertEqual(api_state(serve), ("online", 1))
        finally:
            self.assertEqual(serve.stop(), 0, serve.err())


if __name__ == "__main__":
    unittest.main()
