"""The viewer in headless Chromium on the virtual camera."""
import contextlib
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


# --- layout, exact controls, honest status ---------------------------------------------

def control_value(url, name):
    return {c["name"]: c["value"] for c in get_json(url + "state")["controls"]}[name]


def type_number(driver, name, value):
    field = driver.find_element(By.ID, f"number-{name}")
    field.clear()
    field.send_keys(str(value), Keys.ENTER)
    return field


def test_no_horizontal_scrolling_at_1024_by_700(live, browsers):
    driver = browsers(live)
    driver.set_window_size(1024, 700)
    wait(driver, lambda d: frame_number(d) is not None)
    wait(driver, lambda d: d.find_elements(By.ID, "control-EXPOSURE_US"))
    overflow = driver.execute_script(
        "return document.documentElement.scrollWidth - document.documentElement.clientWidth")
    assert overflow <= 0, overflow
    shot(driver, "viewer-1024x700")


def test_typing_a_value_sets_the_camera_and_stays(live, browsers):
    driver = browsers(live)
    wait(driver, lambda d: d.find_elements(By.ID, "number-EXPOSURE_US"))
    field = type_number(driver, "EXPOSURE_US", 800)
    wait(driver, lambda d: control_value(live, "EXPOSURE_US") == 800, message="getControl never reported 800")
    output = driver.find_element(By.CSS_SELECTOR, '[data-name="EXPOSURE_US"] output')
    wait(driver, lambda d: output.text == "800 µs")
    assert field.get_attribute("value") == "800"
    assert driver.find_element(By.ID, "control-EXPOSURE_US").get_attribute("value") == "800"


def test_quick_key_presses_land_on_the_value_they_add_up_to(live, browsers):
    driver = browsers(live)
    wait(driver, lambda d: d.find_elements(By.ID, "control-EXPOSURE_US"))
    slider = driver.find_element(By.ID, "control-EXPOSURE_US")
    slider.send_keys(*[Keys.ARROW_RIGHT] * 20)  # each press is sent; the echoes come back meanwhile
    wait(driver, lambda d: control_value(live, "EXPOSURE_US") == 520,
         message=f"the camera ended at {control_value(live, 'EXPOSURE_US')}")
    assert slider.get_attribute("value") == "520"
    number = driver.find_element(By.ID, "number-EXPOSURE_US")
    wait(driver, lambda d: number.get_attribute("value") == "520")


@contextlib.contextmanager
def replay_page(browsers, watchdog, path, seconds):
    """(url, browser) of a viewer replaying a fresh recording of the virtual camera at `path`."""
    from viewer_support import cli
    assert cli("record", str(path), "--virtual", "--seconds", str(seconds), "--quiet").returncode == 0
    with viewer(source=("--replay", str(path))) as (url, proc):
        watchdog.append(proc.kill)
        yield url, browsers(url)


@pytest.mark.skipif(not (kova_tofcam.has_recording() and kova_tofcam.has_replay()),
                    reason="record and replay are not in this build")
def test_a_refusal_shows_the_librarys_reason(browsers, watchdog, tmp_path):
    path = tmp_path / "take.mcap"
    with replay_page(browsers, watchdog, path, 0.5) as (url, driver):
        wait(driver, lambda d: d.find_elements(By.ID, "number-EXPOSURE_US"))
        type_number(driver, "EXPOSURE_US", 800)
        result = driver.find_element(By.ID, "result")
        wait(driver, lambda d: "refused" in result.text, message="no refusal shown")
        assert result.text == (f"EXPOSURE_US: refused: ReplayCamera: the recording {path} was made with exposure "
                               f"time 500; 800 cannot be replayed")
        row = driver.find_element(By.CSS_SELECTOR, '[data-name="EXPOSURE_US"]')
        wait(driver, lambda d: row.find_element(By.TAG_NAME, "output").text == "500 µs")
        shot(driver, "viewer-refused-reason")


def test_frequency_offers_the_calibrated_ones_first_and_warns_about_others(live, browsers):
    driver = browsers(live)
    wait(driver, lambda d: d.find_elements(By.ID, "calibrated-MODULATION_FREQUENCY_HZ"))
    choice = Select(driver.find_element(By.ID, "calibrated-MODULATION_FREQUENCY_HZ"))
    assert [o.text for o in choice.options] == ["10 MHz (calibrated)", "20 MHz (calibrated)", "other (uncalibrated)"]
    choice.select_by_value("20000000")
    wait(driver, lambda d: control_value(live, "MODULATION_FREQUENCY_HZ") == 20_000_000)
    assert driver.find_element(By.ID, "result").get_attribute("class") == ""
    type_number(driver, "MODULATION_FREQUENCY_HZ", 37_000_000)
    result = driver.find_element(By.ID, "result")
    wait(driver, lambda d: "outside of calibrated range" in result.text, message=result.text)
    assert result.get_attribute("class") == "warning"
    wait(driver, lambda d: choice.first_selected_option.text == "other (uncalibrated)")
    shot(driver, "viewer-frequency-warning")


def test_reset_puts_the_controls_back(live, browsers):
    driver = browsers(live)
    wait(driver, lambda d: d.find_elements(By.ID, "number-GAIN"))
    before = control_value(live, "GAIN"), control_value(live, "EXPOSURE_US")
    type_number(driver, "GAIN", 7)
    type_number(driver, "EXPOSURE_US", 1500)
    wait(driver, lambda d: (control_value(live, "GAIN"), control_value(live, "EXPOSURE_US")) == (7, 1500))
    driver.find_element(By.ID, "reset").click()
    wait(driver, lambda d: (control_value(live, "GAIN"), control_value(live, "EXPOSURE_US")) == before)
    wait(driver, lambda d: d.find_element(By.ID, "number-EXPOSURE_US").get_attribute("value") == str(before[1]))


def test_a_change_in_one_browser_shows_in_the_other(live, browsers):
    first, second = browsers(live), browsers(live)
    for driver in (first, second):
        wait(driver, lambda d: d.find_elements(By.ID, "number-GAIN"))
    type_number(first, "GAIN", 6)
    output = second.find_element(By.CSS_SELECTOR, '[data-name="GAIN"] output')
    wait(second, lambda d: output.text == "6", message="the other browser never showed the change")
    assert second.find_element(By.ID, "number-GAIN").get_attribute("value") == "6"


def test_ply_and_3d_only_where_the_mode_has_distance(live, browsers):
    driver = browsers(live)
    wait(driver, lambda d: frame_number(d) is not None)
    ply = driver.find_element(By.ID, "snapshot-ply")
    three_d = driver.find_element(By.CSS_SELECTOR, '#images button[data-name="3d"]')
    if kova_tofcam.has_ply():
        assert ply.is_enabled()
    set_mode(driver, "GRAYSCALE")
    wait(driver, lambda d: not ply.is_enabled(), message="PLY stays offered in GRAYSCALE")
    assert "no distance" in ply.get_attribute("title")
    three_d = driver.find_element(By.CSS_SELECTOR, '#images button[data-name="3d"]')
    if kova_tofcam.has_point_clouds():
        assert not three_d.is_enabled() and "no distance" in three_d.get_attribute("title")
    status, body = get(live + "snapshot.ply")
    assert 400 <= status < 500, (status, body)
    shot(driver, "viewer-grayscale-no-ply")


def test_latency_is_never_negative_across_mode_switches(live, browsers):
    driver = browsers(live)
    wait(driver, lambda d: frame_number(d) is not None)
    for mode in ("GRAYSCALE", "DIST_AMP"):
        set_mode(driver, mode)
        now = stats(driver)["frames"]
        wait(driver, lambda d: stats(d)["frames"] >= now + 10)
    s = stats(driver)
    assert s["minLatency"] is not None and s["minLatency"] >= 0, s["minLatency"]
    assert all(latency >= 0 for latency in s["latencies"])
    assert float(driver.find_element(By.ID, "latency").text) >= 0
    assert float(driver.find_element(By.ID, "drawn-fps").text) > 0


def test_pause_freezes_the_picture_and_step_shows_the_next_frame(live, browsers):
    driver = browsers(live)
    wait(driver, lambda d: frame_number(d) is not None)
    driver.find_element(By.ID, "pause").click()
    frozen, picture = frame_number(driver), canvas_digest(driver)
    wait(driver, lambda d: stats(d)["received"] >= frozen + 5, message="the camera stopped with the display")
    assert frame_number(driver) == frozen and canvas_digest(driver) == picture
    driver.find_element(By.ID, "step").click()
    assert frame_number(driver) == frozen + 1
    driver.find_element(By.ID, "step").click()
    assert frame_number(driver) == frozen + 2
    shot(driver, "viewer-paused")
    driver.find_element(By.ID, "pause").click()
    wait(driver, lambda d: frame_number(d) > frozen + 5, message="resume did not bring the live picture back")


def test_the_grayscale_colour_bar_follows_the_square_root_scale(live, browsers):
    driver = browsers(live)
    wait(driver, lambda d: frame_number(d) is not None)
    set_mode(driver, "GRAYSCALE")
    time.sleep(0.2)  # drawn in the new mode
    grey = driver.execute_script("""
      const bar = document.getElementById('colourbar');
      return bar.getContext('2d').getImageData(Math.round((bar.width - 1) / 4), 5, 1, 1).data[0];""")
    assert abs(grey - 127) <= 2, grey  # a quarter of the range is drawn at half brightness


@pytest.mark.skipif(not kova_tofcam.has_recording(), reason="recording is not in this build")
def test_the_recording_indicator_grows_while_recording(browsers, watchdog, tmp_path):
    with viewer("--record-dir", str(tmp_path)) as (url, proc):
        watchdog.append(proc.kill)
        driver = browsers(url)
        wait(driver, lambda d: d.find_element(By.ID, "record").is_enabled())
        driver.find_element(By.ID, "record").click()
        state = driver.find_element(By.ID, "record-state")

        def megabytes(_):
            match = re.search(r"([\d.]+) MB", state.text)
            return float(match.group(1)) if match else 0.0
        wait(driver, lambda d: megabytes(d) > 0.0, message=state.text)
        first = megabytes(driver)
        wait(driver, lambda d: megabytes(d) > first, message="the size stood still")
        shot(driver, "viewer-recording")
        driver.find_element(By.ID, "record").click()
        wait(driver, lambda d: d.find_element(By.ID, "record").text == "record")


def test_the_legend_names_the_error_codes_and_their_share(live, browsers):
    driver = browsers(live)
    wait(driver, lambda d: frame_number(d) is not None)
    legend = driver.find_element(By.ID, "legend")
    wait(driver, lambda d: "low amplitude" in legend.text, message=legend.text)
    share = float(re.search(r"low amplitude ([\d.]+) %", legend.text).group(1))
    # The demo scene's darkest target is 35 x 50 of 320 x 240 pixels.
    assert 1.5 <= share <= 5.0, legend.text
    swatch = legend.find_element(By.CSS_SELECTOR, '[data-code="64001"] i')
    assert swatch.value_of_css_property("background-color") == "rgba(128, 128, 128, 1)"
    set_mode(driver, "GRAYSCALE")
    wait(driver, lambda d: legend.text == "", message="a legend for an image without error codes")


def canvas_url(driver, canvas_id):
    return driver.execute_script(f"return document.getElementById('{canvas_id}').toDataURL()")


def test_two_panes_are_live_at_once_without_horizontal_scrolling(live, browsers):
    driver = browsers(live)
    driver.set_window_size(1024, 700)
    wait(driver, lambda d: frame_number(d) is not None)
    driver.find_element(By.ID, "two-panes").click()
    second = Select(driver.find_element(By.ID, "pane2-image"))
    wait(driver, lambda d: second.options and second.first_selected_option.text == "amplitude")
    first_pictures = canvas_url(driver, "image"), canvas_url(driver, "image2")
    wait(driver, lambda d: canvas_url(d, "image") != first_pictures[0] and canvas_url(d, "image2") != first_pictures[1],
         message="a pane stands still")
    main, pane = (driver.find_element(By.ID, i).rect for i in ("image", "image2"))
    assert pane["x"] >= main["x"] + main["width"] and abs(pane["y"] - main["y"]) < 2  # side by side
    assert driver.execute_script(
        "return document.documentElement.scrollWidth - document.documentElement.clientWidth") <= 0
    shot(driver, "viewer-two-panes")


def seek(driver, target):
    """Drags the position slider to `target` as far as the page can tell."""
    driver.execute_script("""
      const s = document.getElementById('position');
      s.value = arguments[0];
      s.dispatchEvent(new Event('input'));
      s.dispatchEvent(new Event('change'));""", target)


@pytest.mark.skipif(not (kova_tofcam.has_recording() and kova_tofcam.has_replay()),
                    reason="record and replay are not in this build")
def test_the_replay_transport_plays_pauses_steps_and_seeks(browsers, watchdog, tmp_path):
    with replay_page(browsers, watchdog, tmp_path / "take.mcap", 1) as (url, driver):
        transport = driver.find_element(By.ID, "transport")
        wait(driver, lambda d: transport.is_displayed() and stats(d)["set"] is not None)
        assert not driver.find_element(By.ID, "pause").is_displayed()  # the transport pauses the source instead
        sets = int(driver.find_element(By.ID, "set-count").text)
        play, step = driver.find_element(By.ID, "play"), driver.find_element(By.ID, "replay-step")
        play.click()
        wait(driver, lambda d: play.text == "play" and step.is_enabled(), message="the replay does not pause")
        time.sleep(0.3)  # a frame already on its way when the pause came lands first
        # (how the set is chosen, the set then shown); the last set steps on to the first.
        for action, target, shown in [(seek, sets - 1, sets - 1), (None, None, 0), (seek, 0, 0),
                                      (seek, sets // 2, sets // 2), (None, None, sets // 2 + 1)]:
            frame = frame_number(driver)
            if action is None:
                step.click()
            else:
                action(driver, target)
            wait(driver, lambda d: stats(d)["set"] == shown and frame_number(d) == frame + 1,
                 message=f"set {stats(driver)['set']} frame {frame_number(driver)} after seeking {target}")
            assert driver.find_element(By.ID, "set-number").text == str(shown)
            assert driver.find_element(By.ID, "position").get_attribute("value") == str(shown)
        assert driver.find_element(By.ID, "connection").text == "paused"
        shot(driver, "viewer-replay-paused")
        play.click()
        wait(driver, lambda d: stats(d)["set"] > sets // 2 + 3, message="play does not go on from the set shown")
        assert play.text == "pause" and not step.is_enabled()


def box_on_screen(driver):
    """Where the 3D view draws the demo box's middle pixel, in CSS pixels from its top left."""
    u, v = (BOX_COLUMNS.start + BOX_COLUMNS.stop) // 2, (BOX_ROWS.start + BOX_ROWS.stop) // 2
    return driver.execute_script("""
      const p = window.kovaPoints;
      for (let k = 0; k < p.count; k++) if (p.pixel[k] === arguments[0]) return p.screenOf(k).slice(0, 2);
      return null;""", v * 320 + u)


def click_at(driver, element, x, y):
    size = element.size
    chain = ActionChains(driver).move_to_element_with_offset(element, int(x - size["width"] / 2),
                                                              int(y - size["height"] / 2))
    chain.click().perform()


@pytest.mark.skipif(not kova_tofcam.has_point_clouds(), reason="point clouds are not in this build")
def test_the_3d_view_reads_out_points_pans_resets_and_colours(live, browsers):
    driver = browsers(live)
    wait(driver, lambda d: frame_number(d) is not None)
    driver.find_element(By.CSS_SELECTOR, '#images button[data-name="3d"]').click()
    view = driver.find_element(By.ID, "points")
    wait(driver, lambda d: view.is_displayed() and d.execute_script("return window.kovaPoints && window.kovaPoints.count"))
    assert driver.find_element(By.ID, "points-tools").is_displayed()
    home = box_on_screen(driver)
    click_at(driver, view, *home)
    readout = driver.find_element(By.ID, "readout")
    wait(driver, lambda d: readout.text.startswith("point "), message=readout.text)
    found = re.search(r"point x (-?[\d.]+) m y (-?[\d.]+) m z ([\d.]+) m · pixel (\d+) (\d+)", readout.text)
    assert found, readout.text
    x, y, z = (float(found.group(i)) for i in (1, 2, 3))
    u, v = int(found.group(4)), int(found.group(5))
    assert u in range(BOX_COLUMNS.start, BOX_COLUMNS.stop) and v in range(BOX_ROWS.start, BOX_ROWS.stop), readout.text
    # The box is left of the axis and below it, at its distance along the ray.
    assert x < 0 < y and abs(1000 * np.sqrt(x * x + y * y + z * z) - BOX_DISTANCE_MM) <= 30, readout.text
    shot(driver, "viewer-3d-pick")

    ActionChains(driver).key_down(Keys.SHIFT).click_and_hold(view).move_by_offset(80, 0).move_by_offset(40, 30) \
        .release().key_up(Keys.SHIFT).perform()
    panned = box_on_screen(driver)
    # The scene follows the pointer: right and down, the box (nearer than the middle) a little further.
    assert panned[0] - home[0] >= 110 and panned[1] - home[1] >= 25, (home, panned)
    driver.find_element(By.ID, "reset-view").click()
    assert box_on_screen(driver) == pytest.approx(home, abs=2)

    labels = lambda d: [d.find_element(By.ID, k).text for k in ("bar-lo", "bar-hi")]  # noqa: E731
    for colour_by, unit in [("amplitude", ""), ("height", " mm"), ("distance", " mm")]:
        before = labels(driver)
        Select(driver.find_element(By.ID, "colour-by")).select_by_value(colour_by)
        wait(driver, lambda d: labels(d) != before or colour_by == "distance")
        time.sleep(0.2)  # a frame drawn with the new colours
        lo, hi = labels(driver)
        assert lo.endswith(unit) and hi.endswith(unit) and (unit or not lo.endswith("mm")), (colour_by, lo, hi)
    shot(driver, "viewer-3d-tools")


def offset_of(element, x, y, width=320, height=240):
    """The offset from the element's centre to the middle of image pixel (x, y)."""
    size = element.size
    return (int((x + 0.5) * size["width"] / width - size["width"] / 2),
            int((y + 0.5) * size["height"] / height - size["height"] / 2))


def test_dragging_the_histograms_max_sets_the_colour_range(live, browsers):
    driver = browsers(live)
    wait(driver, lambda d: frame_number(d) is not None and stats(d).get("histogram"))
    histogram, bar_hi = driver.find_element(By.ID, "histogram"), driver.find_element(By.ID, "bar-hi")
    h = stats(driver)["histogram"]
    before = int(bar_hi.text.split()[0])
    x = (h["hi"] - h["a"]) / (h["b"] - h["a"]) * histogram.size["width"] - histogram.size["width"] / 2
    ActionChains(driver).move_to_element_with_offset(histogram, int(x), 0).click_and_hold() \
        .move_by_offset(-40, 0).move_by_offset(-40, 0).release().perform()
    wait(driver, lambda d: int(bar_hi.text.split()[0]) < before - 100, message=bar_hi.text)
    assert not driver.find_element(By.ID, "auto-range").is_selected()
    after = int(bar_hi.text.split()[0])
    assert driver.find_element(By.ID, "range-hi").get_attribute("value") == str(after)
    assert stats(driver)["histogram"]["lo"] == h["lo"]  # the other marker stays
    shot(driver, "viewer-histogram")


@pytest.mark.parametrize("corners, mean, valid", [
    # inside the box: its distance, every pixel valid
    (((BOX_COLUMNS.start + 10, BOX_ROWS.start + 10), (BOX_COLUMNS.stop - 10, BOX_ROWS.stop - 10)),
     BOX_DISTANCE_MM, (100.0, 100.0)),
    # dragged up and left, half over the dark patch: about a third of it valid
    (((204, 59), (150, 30)), None, (25.0, 50.0)),
])
def test_a_rectangle_selection_reads_mean_spread_and_valid_share(live, browsers, corners, mean, valid):
    driver = browsers(live)
    wait(driver, lambda d: frame_number(d) is not None)
    canvas = driver.find_element(By.ID, "image")
    (x0, y0), (x1, y1) = corners
    start, end = offset_of(canvas, x0, y0), offset_of(canvas, x1, y1)
    ActionChains(driver).move_to_element_with_offset(canvas, *start).click_and_hold() \
        .move_by_offset((end[0] - start[0]) // 2, (end[1] - start[1]) // 2) \
        .move_to_element_with_offset(canvas, *end).release().perform()
    text = driver.find_element(By.ID, "selection")
    wait(driver, lambda d: text.text.startswith("selection "), message=text.text)
    size = f"{abs(x1 - x0) + 1}×{abs(y1 - y0) + 1} px at {min(x0, x1)} {min(y0, y1)}"
    assert text.text.startswith(f"selection {size} ·"), text.text
    share = float(re.search(r"valid ([\d.]+) %", text.text).group(1))
    assert valid[0] <= share <= valid[1], text.text
    assert re.search(r"amplitude mean [\d.]+ std [\d.]+", text.text), text.text
    if mean is not None:
        found = re.search(r"distance mean ([\d.]+) mm std ([\d.]+) mm", text.text)
        assert abs(float(found.group(1)) - mean) <= 30 and float(found.group(2)) < 30, text.text
    shot(driver, "viewer-selection")


@pytest.mark.skipif(not kova_tofcam.has_point_clouds(), reason="point clouds are not in this build")
def test_the_second_pane_can_show_3d_beside_an_image(live, browsers):
    driver = browsers(live)
    driver.set_window_size(1024, 700)
    wait(driver, lambda d: frame_number(d) is not None)
    driver.find_element(By.ID, "two-panes").click()
    second = Select(driver.find_element(By.ID, "pane2-image"))
    wait(driver, lambda d: "3D" in [o.text for o in second.options])
    second.select_by_value("3d")
    view = driver.find_element(By.ID, "points")
    wait(driver, lambda d: view.is_displayed() and d.execute_script("return window.kovaPoints && window.kovaPoints.count"))
    assert driver.find_element(By.ID, "image").is_displayed() and not driver.find_element(By.ID, "image2").is_displayed()
    main, pane = driver.find_element(By.ID, "image").rect, view.rect
    assert pane["x"] >= main["x"] + main["width"]  # side by side
    picture = canvas_url(driver, "image")
    wait(driver, lambda d: canvas_url(d, "image") != picture, message="the image pane stands still beside 3D")
    assert "3D by distance" in driver.find_element(By.ID, "pane2-range").text
    # 3D in the first pane takes it from the second.
    driver.find_element(By.CSS_SELECTOR, '#images button[data-name="3d"]').click()
    wait(driver, lambda d: second.first_selected_option.get_attribute("value") != "3d")
    assert driver.find_element(By.ID, "image2").is_displayed() and view.is_displayed()
    shot(driver, "viewer-pane2-3d")
