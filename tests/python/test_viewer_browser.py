"""The viewer in headless Chromium on the virtual camera."""
import io
import os
import re
import shutil
import threading
import time
import urllib.parse

import numpy as np
import pytest
from PIL import Image
from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import Select, WebDriverWait

import kova_tofcam
from viewer_support import ARTIFACTS, get, get_json, viewer
from kova_tofcam.scene import BOX_COLUMNS, BOX_DISTANCE_MM, BOX_ROWS

pytestmark = pytest.mark.e2e

SHOTS = os.path.join(ARTIFACTS, "viewer")
WATCHDOG_SECONDS = 60  # per test; a hung browser or server fails the test instead of CI


@pytest.fixture(autouse=True)
def watchdog():
    """Kills every browser and viewer a test started once it overruns."""
    started = []
    timer = threading.Timer(WATCHDOG_SECONDS, lambda: [kill() for kill in list(started)])
    timer.start()
    yield started
    timer.cancel()


@pytest.fixture
def browsers(watchdog):
    opened = []

    def open_browser(url):
        options = webdriver.ChromeOptions()
        for flag in ("--headless=new", "--no-sandbox", "--window-size=1280,900", "--enable-unsafe-swiftshader",
                     "--disable-dev-shm-usage"):
            options.add_argument(flag)
        options.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
        # The sanitizer run preloads its runtimes into Python; the browser is no part of that.
        env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")}
        service = Service(shutil.which("chromedriver") or "/usr/bin/chromedriver", env=env)
        driver = webdriver.Chrome(options=options, service=service)
        opened.append(driver)
        watchdog.append(lambda: service.process and service.process.kill())
        driver.set_page_load_timeout(20)
        driver.set_script_timeout(10)
        driver.get(url)
        return driver

    yield open_browser
    for driver in opened:
        try:
            driver.quit()
        except Exception:
            pass


@pytest.fixture
def live(watchdog):
    with viewer() as (url, proc):
        watchdog.append(proc.kill)
        yield url


def wait(driver, condition, timeout=15, message=""):
    return WebDriverWait(driver, timeout, poll_frequency=0.05).until(lambda d: condition(d), message)


def stats(driver):
    return driver.execute_script("return window.kovaStats")


def frame_number(driver):
    return stats(driver)["frame"]


def shot(driver, name):
    os.makedirs(SHOTS, exist_ok=True)
    driver.save_screenshot(os.path.join(SHOTS, f"{name}.png"))


def canvas_pixels(driver, x, y, w=1, h=1):
    return driver.execute_script(
        "return Array.from(document.getElementById('image').getContext('2d')"
        ".getImageData(arguments[0], arguments[1], arguments[2], arguments[3]).data)", x, y, w, h)


def canvas_digest(driver):
    return driver.execute_script("return document.getElementById('image').toDataURL()")


def pixels(element):
    with Image.open(io.BytesIO(element.screenshot_as_png)) as picture:
        return np.asarray(picture.convert("RGB"))


def set_mode(driver, mode):
    Select(driver.find_element(By.ID, "control-ACQUISITION_MODE")).select_by_value(mode)
    wait(driver, lambda d: stats(d)["mode"] == mode, message=f"no {mode} frame")


def test_the_page_shows_live_frames(live, browsers):
    driver = browsers(live)
    wait(driver, lambda d: frame_number(d) is not None, message="no frame arrived")
    first, picture = frame_number(driver), canvas_digest(driver)
    wait(driver, lambda d: frame_number(d) >= first + 5, message="the frame number stands still")
    wait(driver, lambda d: canvas_digest(d) != picture, message="the canvas never changes")
    header = {k: driver.find_element(By.ID, k).text for k in ("frame-number", "fps", "temperature")}
    assert int(header["frame-number"]) > first
    assert float(header["fps"]) > 0 and float(header["temperature"]) == pytest.approx(35.0, abs=0.1)
    labels = [driver.find_element(By.ID, k).text for k in ("bar-lo", "bar-hi")]
    assert all(label.endswith(" mm") for label in labels), labels
    shot(driver, "viewer-distance")


def test_the_exposure_slider_sets_the_camera(live, browsers):
    driver = browsers(live)
    wait(driver, lambda d: d.find_elements(By.ID, "control-EXPOSURE_US"))
    slider = driver.find_element(By.ID, "control-EXPOSURE_US")
    before = get_json(live + "state")
    assert {c["name"]: c["value"] for c in before["controls"]}["EXPOSURE_US"] == 500
    slider.send_keys(Keys.END)  # the keyboard moves a range input like a drag, events included

    def reported(_):
        return {c["name"]: c["value"] for c in get_json(live + "state")["controls"]}["EXPOSURE_US"]
    wait(driver, lambda d: reported(d) == 4000, message="getControl never reported the new exposure")
    output = driver.find_element(By.CSS_SELECTOR, '[data-name="EXPOSURE_US"] output')
    wait(driver, lambda d: output.text == "4000 µs", message="the page does not show the read-back value")
    shot(driver, "viewer-exposure")


def test_grayscale_mode_shows_a_grayscale_image(live, browsers):
    driver = browsers(live)
    wait(driver, lambda d: frame_number(d) is not None)
    set_mode(driver, "GRAYSCALE")
    wait(driver, lambda d: d.find_element(By.CSS_SELECTOR, "#images button.on").text == "grayscale")
    wait(driver, lambda d: d.find_element(By.ID, "mode-name").text == "GRAYSCALE")
    time.sleep(0.2)  # one more frame drawn in the new mode
    pixels = canvas_pixels(driver, 0, 0, 320, 240)
    rgb = list(zip(pixels[0::4], pixels[1::4], pixels[2::4]))
    assert all(r == g == b for r, g, b in rgb)
    assert len(set(rgb)) > 20  # a picture, not a flat fill
    controls = [e.get_attribute("data-name") for e in driver.find_elements(By.CSS_SELECTOR, ".control")]
    assert "ENABLE_GRAYSCALE_DSNU_COMPENSATION" in controls and "MEDIAN_FILTER_ENABLE" not in controls
    shot(driver, "viewer-grayscale")


def test_hover_readout_at_the_box_shows_its_distance(live, browsers):
    driver = browsers(live)
    wait(driver, lambda d: frame_number(d) is not None)
    canvas = driver.find_element(By.ID, "image")
    # The canvas shows 320 x 240 pixels at twice the size; offsets count from its centre.
    x = (BOX_COLUMNS.start + BOX_COLUMNS.stop) // 2
    y = (BOX_ROWS.start + BOX_ROWS.stop) // 2
    size = canvas.size
    ActionChains(driver).move_to_element_with_offset(
        canvas, int((x + 0.5) * size["width"] / 320 - size["width"] / 2),
        int((y + 0.5) * size["height"] / 240 - size["height"] / 2)).perform()
    readout = driver.find_element(By.ID, "readout")
    wait(driver, lambda d: readout.text.startswith("x "), message="no hover readout")
    assert readout.text.startswith(f"x {x} y {y} ·"), readout.text
    distance = int(re.search(r"distance (\d+) mm", readout.text).group(1))
    assert abs(distance - BOX_DISTANCE_MM) <= 30, readout.text
    assert re.search(r"amplitude \d+", readout.text), readout.text
    shot(driver, "viewer-hover")


def test_error_coded_pixels_are_named_on_hover(live, browsers):
    driver = browsers(live)
    wait(driver, lambda d: frame_number(d) is not None)
    # The darkest patch of the demo scene is too weak to measure.
    canvas = driver.find_element(By.ID, "image")
    size = canvas.size
    ActionChains(driver).move_to_element_with_offset(
        canvas, int(187.5 * size["width"] / 320 - size["width"] / 2),
        int(45.5 * size["height"] / 240 - size["height"] / 2)).perform()
    readout = driver.find_element(By.ID, "readout")
    wait(driver, lambda d: "low amplitude (64001)" in readout.text, message=readout.text)
    assert canvas_pixels(driver, 187, 45)[:3] == [128, 128, 128]


def test_a_second_browser_gets_live_frames_too(live, browsers):
    first = browsers(live)
    wait(first, lambda d: frame_number(d) is not None)
    second = browsers(live)
    wait(second, lambda d: frame_number(d) is not None)
    assert get_json(live + "status")["clients"] == 2
    for driver in (first, second):
        now = frame_number(driver)
        wait(driver, lambda d: frame_number(d) >= now + 5, message="a browser stalled")
    shot(second, "viewer-second-browser")


def test_closing_a_tab_frees_its_connection(live, browsers):
    driver = browsers(live)
    wait(driver, lambda d: frame_number(d) is not None)
    driver.switch_to.new_window("tab")
    driver.get(live)
    wait(driver, lambda d: frame_number(d) is not None)
    assert get_json(live + "status")["clients"] == 2
    driver.close()
    driver.switch_to.window(driver.window_handles[0])
    wait(driver, lambda d: get_json(live + "status")["clients"] == 1, message="the closed tab's socket stayed")
    now = frame_number(driver)
    wait(driver, lambda d: frame_number(d) >= now + 3, message="the remaining tab stalled")


def test_a_non_loopback_viewer_needs_its_token(browsers, watchdog):
    with viewer("--host", "0.0.0.0") as (url, proc):
        watchdog.append(proc.kill)
        parts = urllib.parse.urlsplit(url)
        token = urllib.parse.parse_qs(parts.query)["token"][0]
        assert len(token) >= 16
        base = f"http://127.0.0.1:{parts.port}"
        for path in ("/", "/status", "/state", "/static/viewer.js", "/snapshot.png", "/ws",
                     "/?token=wrong", "/status?token=" + token[:-1]):
            status, body = get(base + path)
            assert status == 403, (path, status)
        assert get(f"{base}/status?token={token}")[0] == 200
        refused = browsers(base + "/")
        assert "needs the token" in refused.find_element(By.TAG_NAME, "body").text
        driver = browsers(f"{base}/?token={token}")
        wait(driver, lambda d: frame_number(d) is not None, message="no frame with the token")
        shot(driver, "viewer-token")


def test_the_3d_view_draws_the_point_cloud_or_says_why_not(live, browsers):
    driver = browsers(live)
    wait(driver, lambda d: frame_number(d) is not None)
    driver.find_element(By.CSS_SELECTOR, '#images button[data-name="3d"]').click()
    if not kova_tofcam.has_point_clouds():
        note = driver.find_element(By.ID, "points-missing")
        wait(driver, lambda d: note.is_displayed())
        assert note.text == "The 3D view needs point clouds, not available in this build."
        assert not driver.find_element(By.ID, "image").is_displayed()
        return
    view = driver.find_element(By.ID, "points")
    wait(driver, lambda d: view.is_displayed())
    time.sleep(0.5)  # a few frames with points
    ActionChains(driver).click_and_hold(view).move_by_offset(60, 20).release().perform()  # orbit
    assert len(np.unique(pixels(view).reshape(-1, 3), axis=0)) > 50  # points in many colours, not the empty background
    shot(driver, "viewer-3d")


def test_the_point_renderer_draws_and_orbits(live, browsers):
    """The page's own WebGL renderer, fed a tilted plane of points in the page."""
    driver = browsers(live)
    wait(driver, lambda d: frame_number(d) is not None)
    script = """
      const canvas = document.getElementById('points');
      canvas.hidden = false;
      document.getElementById('image').hidden = true;
      const w = 160, h = 120, points = new Float32Array(w * h * 3), distance = new Uint16Array(w * h);
      for (let v = 0; v < h; v++) for (let u = 0; u < w; u++) {
        const i = v * w + u, z = 1.0 + u / w;
        points.set([(u - w / 2) / w * z, (v - h / 2) / w * z, z], 3 * i);
        distance[i] = (u % 40 === 0) ? 64001 : z * 1000;  // error-coded columns carry no point
        if (u % 40 === 0) points.set([NaN, NaN, NaN], 3 * i);
      }
      window.testView = new KovaPoints(canvas);
      window.testView.update(points, distance, 1000, 2000, arguments[0]);
      return window.testView.count;
    """
    lut = [c for i in range(255) for c in (i, 255 - i, 128)]
    assert driver.execute_script(script, lut) == 160 * 120 - 4 * 120
    view = driver.find_element(By.ID, "points")

    before = pixels(view)
    assert len(np.unique(before.reshape(-1, 3), axis=0)) > 50
    ActionChains(driver).click_and_hold(view).move_by_offset(80, 30).release().perform()
    assert (pixels(view) != before).any()  # the drag orbits the view
    shot(driver, "viewer-point-renderer")


def test_a_refused_value_is_shown_as_refused(live, browsers):
    driver = browsers(live)
    wait(driver, lambda d: d.find_elements(By.ID, "control-GAIN"))
    # Widen the slider past the camera's range, as a stale page might.
    driver.execute_script("""
      const s = document.getElementById('control-GAIN');
      s.max = 50; s.value = 50; s.dispatchEvent(new Event('change'));""")
    row = driver.find_element(By.CSS_SELECTOR, '[data-name="GAIN"]')
    wait(driver, lambda d: "refused" in row.get_attribute("class"), message="the refusal is not shown")
    assert driver.find_element(By.ID, "result").text == "GAIN: refused: GAIN must be between 1 and 8, got 50"
    assert row.find_element(By.TAG_NAME, "output").text == "1"  # what the camera still reports
    shot(driver, "viewer-refused")
