"""The page of quillet serve in a real browser: Debian's chromium, headless, through selenium."""
import json
import os
import struct
import tempfile
import threading
import unittest

import websocket
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import Select

from browser_support import browser, have_browser, text_of
from serve_support import (Broker, Serve, curl, curl_json, have, mqtt_messages, record,
                           wait_for, WAIT_S)

KETTLE = (202, 123)  # a pixel of the simulated room's kettle


def picture(driver, camera):
    return driver.find_element(By.CSS_SELECTOR, 'section[data-camera="%s"] canvas.picture' % camera)


def within(driver, camera, selector):
    return driver.find_element(By.CSS_SELECTOR, 'section[data-camera="%s"] %s' % (camera, selector))


def move_to_frame_pixel(driver, canvas, x, y, width=256, height=192):
    """The pointer over frame pixel (x, y) of an upright picture, at its pixel's centre."""
    scale_x = canvas.size["width"] / width
    scale_y = canvas.size["height"] / height
    dx = (x + 0.5) * scale_x - canvas.size["width"] / 2
    dy = (y + 0.5) * scale_y - canvas.size["height"] / 2
    ActionChains(driver).move_to_element_with_offset(canvas, dx, dy).perform()
    return dx, dy


class LiveFrames:
    """The live WebSocket's frames by sequence, collected beside the page."""

    def __init__(self, url):
        self.ws = websocket.create_connection(url, timeout=WAIT_S)
        self.frames = {}
        self.lock = threading.Lock()
        self.running = True
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while self.running:
            try:
                binary, text = self.ws.recv(), self.ws.recv()
            except Exception:  # the test closed it
                return
            sequence = json.loads(text)["sequence"]
            with self.lock:
                self.frames[sequence] = binary

    def value(self, sequence, x, y):
        with self.lock:
            binary = self.frames.get(sequence)
        if binary is None:
            return None
        return struct.unpack_from("<f", binary, 4 * (y * 256 + x))[0]

    def close(self):
        self.running = False
        self.ws.close()


@unittest.skipUnless(have_browser(), "no chromium and chromedriver")
class ServePage(unittest.TestCase):
    """One camera (and a second for the side-by-side check) on the page."""

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="serve-page-")
        cls.broker = Broker(cls.work) if have("mosquitto", "mosquitto_sub") else None
        args = ["--camera", "sim=room", "--camera", "sim:1=hall"]
        if cls.broker:
            args += ["--broker", "mqtt://127.0.0.1:%d" % cls.broker.port, "--topic", "p",
                     "--rate", "5"]
        cls.serve = Serve(args, env={"QUILLET_SIM_DEVICES": "0bda:3901,0bda:3901"},
                          work=cls.work).wait_url()
        cls.driver = browser()
        cls.driver.get(cls.serve.url)
        assert wait_for(lambda: cls.driver.execute_script(
            "return document.querySelectorAll('section.camera').length") == 2), cls.serve.err()

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        cls.serve.stop()
        if cls.broker:
            cls.broker.kill()

    def state(self, camera):
        return within(self.driver, camera, ".state").text

    def test_two_cameras_side_by_side_online(self):
        self.assertTrue(wait_for(lambda: self.state("room") == "online" and
                                 self.state("hall") == "online"))
        a, b = picture(self.driver, "room"), picture(self.driver, "hall")
        self.assertEqual(a.location["y"], b.location["y"])
        self.assertLess(a.location["x"], b.location["x"])

    def test_the_picture_changes_from_frame_to_frame(self):
        canvas = picture(self.driver, "room")
        first = self.driver.execute_script("return arguments[0].toDataURL()", canvas)
        self.assertTrue(wait_for(lambda: self.driver.execute_script(
            "return arguments[0].toDataURL()", canvas) != first))

    def test_readout_over_the_kettle_is_the_apis_temperature(self):
        live = LiveFrames(self.serve.ws_url("api/cameras/room/live"))
        try:
            canvas = picture(self.driver, "room")
            self.assertTrue(wait_for(lambda: self.state("room") == "online"))
            move_to_frame_pixel(self.driver, canvas, *KETTLE)
            readout = within(self.driver, "room", ".readout")

            def compared():
                # the readout's value and its frame's number, read at one moment
                shown, sequence = self.driver.execute_script(
                    "const d = arguments[0].dataset; return [d.celsius, d.sequence];", readout)
                if not shown:
                    return None
                api = live.value(int(sequence), *KETTLE)
                return (float(shown), api, readout) if api is not None else None
            got = wait_for(compared)
            self.assertTrue(got, "no readout of a frame the API sent")
            shown, api, _ = got
            self.assertEqual((readout.get_attribute("data-x"), readout.get_attribute("data-y")),
                             (str(KETTLE[0]), str(KETTLE[1])))
            self.assertAlmostEqual(shown, api, delta=0.05)
            self.assertGreater(shown, 50)
            self.assertIn("°C at (202, 123)", readout.text)
        finally:
            live.close()

    def test_a_drag_makes_a_box_and_its_alarm_shows(self):
        canvas = picture(self.driver, "room")
        dx0, dy0 = move_to_frame_pixel(self.driver, canvas, 196, 116)
        dx1, dy1 = (213 + 0.5) * canvas.size["width"] / 256 - canvas.size["width"] / 2, \
                   (135 + 0.5) * canvas.size["height"] / 192 - canvas.size["height"] / 2
        ActionChains(self.driver).click_and_hold().move_by_offset(dx1 - dx0, dy1 - dy0) \
            .release().perform()

        def box():
            m = curl_json(self.serve.url + "api/cameras/room/measurement")[1]
            return next((r for r in m["regions"] if r["name"] == "box1"), None)
        found = wait_for(box)
        self.assertTrue(found, "no box1 in the measurement")
        camera = curl_json(self.serve.url + "api/cameras")[1]["cameras"][0]
        (region,) = [r for r in camera["regions"] if r["name"] == "box1"]
        self.assertEqual((region["kind"], region["x0"], region["y0"], region["x1"], region["y1"]),
                         ("box", 196, 116, 213, 135))
        if self.broker:
            def on_mqtt():
                for _, payload in mqtt_messages(self.broker.port, "p/room/measurement", 1):
                    if any(r["name"] == "box1" for r in json.loads(payload)["regions"]):
                        return True
                return False
            self.assertTrue(wait_for(on_mqtt))
        # a threshold edited on the page: the alarm above shows in the table and the list
        row = within(self.driver, "room", 'tr[data-region="box1"]')
        above = row.find_element(By.CSS_SELECTOR, "input.above")
        above.clear()
        above.send_keys("40")
        row.find_element(By.CSS_SELECTOR, "button.save").click()
        room = 'section[data-camera="room"] '
        self.assertTrue(wait_for(lambda: text_of(self.driver, room + 'tr[data-region="box1"] .alarm')
                                 == "above"))
        self.assertTrue(wait_for(lambda: "box1 above" in (text_of(self.driver, room + ".alarms") or ""),
                                 timeout_s=15))
        # and it is removed from the page
        self.driver.execute_script("document.querySelector(arguments[0]).click()",
                                   room + 'tr[data-region="box1"] button.remove')
        self.assertTrue(wait_for(lambda: box() is None))

    def test_shift_drag_makes_a_line_and_a_click_a_spot(self):
        canvas = picture(self.driver, "hall")
        dx0, dy0 = move_to_frame_pixel(self.driver, canvas, 10, 10)
        ActionChains(self.driver).key_down(Keys.SHIFT).click_and_hold().move_by_offset(60, 30) \
            .release().key_up(Keys.SHIFT).perform()
        move_to_frame_pixel(self.driver, canvas, 100, 50)
        ActionChains(self.driver).click().perform()

        def kinds():
            regions = curl_json(self.serve.url + "api/cameras")[1]["cameras"][1]["regions"]
            return {r["name"]: r for r in regions} if len(regions) >= 2 else None
        got = wait_for(kinds)
        self.assertTrue(got)
        self.assertEqual((got["line1"]["kind"], got["line1"]["x0"], got["line1"]["y0"]),
                         ("line", 10, 10))
        self.assertEqual((got["spot1"]["kind"], got["spot1"]["x0"], got["spot1"]["y0"]),
                         ("spot", 100, 50))

    def test_emissivity_set_on_the_page_changes_the_next_frames(self):
        before = curl_json(self.serve.url + "api/cameras/hall/measurement")[1]["max_c"]
        field = within(self.driver, "hall", 'form.measurement input[name="emissivity"]')
        field.clear()
        field.send_keys("0.5")
        within(self.driver, "hall", "form.measurement button.apply").click()

        def settled():
            camera = curl_json(self.serve.url + "api/cameras")[1]["cameras"][1]
            return camera["settings"]["emissivity"] == 0.5
        self.assertTrue(wait_for(settled))
        # a warm object seen with a lower emissivity is hotter than it looked
        self.assertTrue(wait_for(lambda: curl_json(
            self.serve.url + "api/cameras/hall/measurement")[1]["max_c"] > before + 5))
        self.assertTrue(wait_for(lambda: float(within(self.driver, "hall", ".summary")
                                               .text.split("max ")[1].split(" ")[0]) > before + 5))

    def test_unit_palette_and_snapshot(self):
        Select(self.driver.find_element(By.ID, "unit")).select_by_value("F")
        self.assertTrue(wait_for(lambda: "°F" in within(self.driver, "room", ".bar-labels").text))
        Select(self.driver.find_element(By.ID, "unit")).select_by_value("C")
        Select(within(self.driver, "room", "select.palette")).select_by_value("white-hot")
        within(self.driver, "room", "button.snapshot").click()

        # the three files by their kinds, once each is whole (the browser writes a download
        # under a temporary name, .crdownload or hidden, and renames it when it is complete)
        def files():
            done = [n for n in os.listdir(self.driver.downloads)
                    if not n.endswith(".crdownload") and not n.startswith(".")]
            raw = [n for n in done if n.endswith("-raw.png")]
            picture = [n for n in done if n.endswith(".png") and n not in raw]
            sidecar = [n for n in done if n.endswith(".json")]
            return done if raw and picture and sidecar else None
        got = wait_for(files)
        self.assertTrue(got, os.listdir(self.driver.downloads))
        sidecar = [n for n in got if n.endswith(".json")][0]
        with open(os.path.join(self.driver.downloads, sidecar), encoding="utf-8") as f:
            data = json.load(f)
        self.assertEqual(data["view"]["palette"], "white-hot")
        self.assertEqual(data["camera"], "sim")
        for key in ("time", "sequence", "picture", "raw", "measurement", "frame", "results"):
            self.assertIn(key, data)
        raw = [n for n in got if n.endswith("-raw.png")][0]
        with open(os.path.join(self.driver.downloads, raw), "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")


@unittest.skipUnless(have_browser(), "no chromium and chromedriver")
class ServePageTurned(unittest.TestCase):
    """--rotate 90 --mirror: the picture is turned, the pointer still names the frame's pixel."""

    def test_the_pointer_finds_the_frame_pixel_of_a_turned_picture(self):
        serve = Serve(["--camera", "sim=room", "--rotate", "90", "--mirror"]).wait_url()
        driver = browser()
        try:
            driver.get(serve.url)
            canvas = wait_for(lambda: driver.find_elements(By.CSS_SELECTOR, "canvas.picture"))[0]
            self.assertEqual((canvas.get_attribute("width"), canvas.get_attribute("height")),
                             ("192", "256"))
            # frame (x, y) is shown at (191 - y, x) after the quarter turn, then mirrored
            x, y = KETTLE
            shown_x, shown_y = 191 - (191 - y), x
            scale_x = canvas.size["width"] / 192
            scale_y = canvas.size["height"] / 256
            ActionChains(driver).move_to_element_with_offset(
                canvas, (shown_x + 0.5) * scale_x - canvas.size["width"] / 2,
                (shown_y + 0.5) * scale_y - canvas.size["height"] / 2).perform()
            readout = driver.find_element(By.CSS_SELECTOR, ".readout")
            got = wait_for(lambda: driver.execute_script(
                "const d = arguments[0].dataset; return d.celsius ? [d.x, d.y, d.celsius] : null;",
                readout))
            self.assertTrue(got)
            self.assertEqual((int(got[0]), int(got[1])), KETTLE)
            self.assertGreater(float(got[2]), 50)
            # the range locked on the page: the bar's labels follow it, the server knows nothing
            driver.find_element(By.CSS_SELECTOR, "input.lock").click()
            low = driver.find_element(By.CSS_SELECTOR, "input.lock-low")
            low.clear()
            low.send_keys("10")
            high = driver.find_element(By.CSS_SELECTOR, "input.lock-high")
            high.clear()
            high.send_keys("30")
            self.assertTrue(wait_for(lambda: (text_of(driver, ".bar-labels") or "").startswith(
                "30.0 °C")))
            self.assertTrue((text_of(driver, ".bar-labels") or "").endswith("10.0"))
        finally:
            driver.quit()
            serve.stop()


@unittest.skipUnless(have_browser(), "no chromium and chromedriver")
class ServePagePassword(unittest.TestCase):
    def test_the_page_without_its_password_is_401(self):
        work = tempfile.mkdtemp(prefix="serve-page-pw-")
        secret = os.path.join(work, "password")
        with open(secret, "w", encoding="utf-8") as f:
            f.write("kettle-on\n")
        serve = Serve(["--camera", "sim", "--http-password-file", secret], work=work).wait_url()
        driver = browser()
        try:
            driver.get(serve.url)
            status = driver.execute_script(
                "return performance.getEntriesByType('navigation')[0].responseStatus")
            self.assertEqual(status, 401)
            self.assertEqual(driver.find_elements(By.CSS_SELECTOR, "section.camera"), [])
            # with it, the page and its live feed work: the camera shows online, which only the
            # WebSocket's frames say
            driver.get(serve.url.replace("http://", "http://quillet:kettle-on@"))
            self.assertTrue(wait_for(lambda: text_of(driver, ".state") == "online"))
        finally:
            driver.quit()
            serve.stop()


if __name__ == "__main__":
    unittest.main()
