"""Pictures of frame images: colour bars that match the image's scale, and the first command."""
import io
import os
import re
import subprocess

import numpy as np
import pytest
from PIL import Image

import kova_tofcam_native as native
from kova_tofcam.images import encode_png

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def ramp(lo, hi, width=320, height=40):
    return np.tile(np.linspace(lo, hi, width).round().astype(np.uint16), (height, 1))


@pytest.mark.parametrize("name, lo, hi", [
    ("distance", 500, 3500), ("amplitude", 0, 2000), ("grayscale", 10, 990), ("dcs2", 300, 4000),
])
def test_the_colour_bar_shows_each_value_in_the_images_colour(name, lo, hi):
    image = ramp(lo, hi)
    data, shown = encode_png(name, image, (lo, hi), bar=True, frame=17)
    with Image.open(io.BytesIO(data)) as png:
        text = dict(png.text)
        rgb = np.asarray(png.convert("RGB"))
    plain, _ = encode_png(name, image, (lo, hi))
    with Image.open(io.BytesIO(plain)) as png:
        picture = np.asarray(png.convert("RGB"))
    height, width = image.shape
    assert shown == (lo, hi)
    assert (rgb[:height] == picture).all()  # the image itself is unchanged
    assert text["kova:frame"] == "17" and text["kova:range"].startswith(f"{lo} {hi}")
    bar = rgb[height + 4]  # a row of the bar under the image
    # The bar is labelled evenly from lo to hi: the column of a value has that value's colour,
    # on the raw images' square-root scale as much as on the linear one.
    for x in (width // 4, width // 2, 3 * width // 4):
        value = lo + (hi - lo) * x / (width - 1)
        column = int(np.argmin(np.abs(image[0].astype(float) - value)))
        assert np.abs(bar[x].astype(int) - picture[0, column].astype(int)).max() <= 12, (x, bar[x],
                                                                                        picture[0, column])


def test_make_demo_builds_the_library_and_the_module_only():
    plan = subprocess.run(["make", "-n", "demo"], cwd=ROOT, capture_output=True, text=True, timeout=60).stdout
    build = next(line for line in plan.splitlines() if "cmake --build" in line)
    targets = build.split("--target", 1)[1].split()
    build_dir = os.path.dirname(os.path.dirname(native.__file__))
    if not os.path.exists(os.path.join(build_dir, "build.ninja")):
        pytest.skip("the module does not come from a Ninja build tree")
    commands = subprocess.run(["ninja", "-C", build_dir, "-t", "commands", *targets], capture_output=True,
                              text=True, timeout=60, check=True).stdout
    sources = re.findall(r" -c (\S+)", commands)
    assert any("/python/" in s for s in sources) and any("/src/" in s for s in sources)
    assert not [s for s in sources if re.search(r"/(tests|bench|examples|fuzz)/", s)]
