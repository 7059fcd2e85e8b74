"""Turning frames into pictures and files: colour maps, PNG, raw arrays, PLY."""
import io
import pathlib

import numpy as np
from PIL import Image, ImageDraw, ImageFont, PngImagePlugin

import kova_tofcam_native as native

from .controls import ERROR_CODE_START

F, M = native.FrameType, native.AcquisitionMode

# Stops of a blue-green-yellow-red colour map; values in between are interpolated.
STOPS = np.array([
    [48, 18, 59], [67, 94, 215], [40, 170, 233], [36, 227, 170], [123, 254, 83],
    [207, 234, 52], [253, 176, 45], [239, 90, 17], [180, 25, 3], [122, 4, 3],
], dtype=np.float64)
ERROR_COLOUR = (128, 128, 128)
# On the page each error code has its own colour, none of them in the colour map.
ERROR_COLOURS = {
    64001: ERROR_COLOUR,  # low amplitude
    64002: (236, 64, 236),  # saturated
    64003: (96, 64, 32),  # zero DCS
    64005: (255, 255, 255),  # interference
    64006: (24, 24, 24),  # depth edge
}


def _palette(stops):
    t = np.linspace(0.0, len(stops) - 1, 255)
    i = np.minimum(t.astype(int), len(stops) - 2)
    f = (t - i)[:, None]
    return np.rint(stops[i] * (1 - f) + stops[i + 1] * f).astype(np.uint8)


# 255 colours for values, the last entry for error-coded pixels.
COLOUR_LUT = np.vstack([_palette(STOPS), np.array([ERROR_COLOUR], np.uint8)])
# Gray levels for the raw images, which carry no error codes.
GRAY_LUT = np.vstack([np.repeat(np.linspace(0, 255, 255).round().astype(np.uint8)[:, None], 3, 1),
                      np.zeros((1, 3), np.uint8)])


def images_of(frame, mode):
    """[(name, array)] of every image a frame of `mode` holds."""
    if mode in (M.DIST_AMP, M.DIST_AMP_HDR):
        return [("distance", frame.get(F.DISTANCE)), ("amplitude", frame.get(F.AMPLITUDE))]
    if mode == M.GRAYSCALE:
        return [("grayscale", frame.get(F.GRAYSCALE))]
    return [(f"dcs{i}", frame.get(F.DCS, i)) for i in range(4)]


# The image a picture of each mode shows by default.
MAIN_IMAGE = {M.DIST_AMP: "distance", M.DIST_AMP_HDR: "distance", M.GRAYSCALE: "grayscale", M.DCS4: "dcs0"}


def auto_range(image, valid=None, step=100):
    """1st to 99th percentile of the valid pixels, widened to multiples of `step`."""
    valid = image < ERROR_CODE_START if valid is None else valid
    if not valid.any():
        return 0, step
    lo, hi = np.percentile(image[valid], [1, 99])
    lo = int(lo // step * step)
    hi = int(-(-hi // step) * step)
    return lo, max(hi, lo + step)


def indexed(image, lo, hi, sqrt=False):
    """Palette indices 0..254 for `lo`..`hi` (on a square-root scale with `sqrt`), 255 for
    error-coded pixels."""
    t = np.clip((image.astype(np.float32) - lo) / max(hi - lo, 1), 0.0, 1.0)
    if sqrt:
        t = np.sqrt(t)
    index = (t * 254.0 + 0.5).astype(np.uint8)
    index[image >= ERROR_CODE_START] = 255
    return index


def picture(name, image, value_range=None):
    """A Pillow image of one frame image and the range it shows: distance and amplitude
    in colour with error-coded pixels in gray, the raw images in gray levels."""
    coded = name in ("distance", "amplitude")
    if coded:
        lo, hi = value_range or auto_range(image, step=100 if name == "distance" else 1)
    else:
        lo, hi = value_range or auto_range(image, np.ones(image.shape, bool), step=1)
    # Square root for the raw images, so that dim surfaces stay visible next to bright ones.
    pic = Image.fromarray(indexed(image, lo, hi, sqrt=not coded), mode="L")
    pic = pic.convert("P")
    pic.putpalette((COLOUR_LUT if coded else GRAY_LUT).tobytes())
    return pic, (lo, hi)


def unit_of(name):
    return "mm" if name == "distance" else ""


def colour_bar(name, lo, hi, width, height=12):
    """The bar under a picture of `name` shown over lo..hi: position x stands for the value
    lo + (hi - lo) * x / (width - 1), in the colour that value has in the picture (on the
    raw images' square-root scale too), so that evenly spaced labels are right."""
    coded = name in ("distance", "amplitude")
    values = lo + (hi - lo) * np.arange(width, dtype=np.float64) / max(width - 1, 1)
    row = (COLOUR_LUT if coded else GRAY_LUT)[indexed(values, lo, hi, sqrt=not coded)]
    return np.repeat(row[None], height, axis=0)


def _with_colour_bar(pic, name, lo, hi):
    width, height = pic.size
    bar_height, label_height = max(8, height // 20), 14
    out = Image.new("RGB", (width, height + 2 + bar_height + label_height), (0, 0, 0))
    out.paste(pic.convert("RGB"), (0, 0))
    out.paste(Image.fromarray(colour_bar(name, lo, hi, width, bar_height)), (0, height + 2))
    draw, font = ImageDraw.Draw(out), ImageFont.load_default()
    unit = unit_of(name)
    top = height + 2 + bar_height + 1
    for value, anchor, x in ((lo, "la", 1), ((lo + hi) / 2, "ma", width // 2), (hi, "ra", width - 2)):
        text = f"{value:g} {unit}".strip()
        draw.text((x, top), text, fill=(230, 230, 230), font=font, anchor=anchor)
    return out


def encode_png(name, image, value_range=None, bar=False, frame=None):
    """(PNG bytes, (lo, hi)) of one image, its range, name and frame number in the PNG text."""
    pic, (lo, hi) = picture(name, image, value_range)
    unit = unit_of(name)
    info = PngImagePlugin.PngInfo()
    info.add_text("kova:image", name)
    info.add_text("kova:range", f"{lo} {hi}{(' ' + unit) if unit else ''}")
    if frame is not None:
        info.add_text("kova:frame", str(frame))
    if bar:
        pic = _with_colour_bar(pic, name, lo, hi)
    data = io.BytesIO()
    pic.save(data, format="PNG", pnginfo=info)
    return data.getvalue(), (lo, hi)


def png_name(stem, name, lo, hi):
    return f"{stem}_{name}_{lo}-{hi}{unit_of(name)}.png"


def save_png(path_stem, name, image, value_range=None, bar=False, frame=None):
    """Writes `<stem>_<name>_<lo>-<hi><unit>.png` with the range also in the PNG text,
    never over an existing file; returns the path."""
    data, (lo, hi) = encode_png(name, image, value_range, bar, frame)
    path_stem = pathlib.Path(path_stem)
    path = path_stem.with_name(png_name(path_stem.name, name, lo, hi))
    with open(path, "xb") as f:
        f.write(data)
    return path


def save_frame(frame, mode, path_stem, fmt, value_range=None, names=None, bar=False):
    """Writes one frame in `fmt` (png, npy or ply), of its images those in `names`
    (all when None), never over an existing file; returns the paths written."""
    path_stem = pathlib.Path(path_stem)
    if fmt == "ply":
        path = path_stem.with_name(path_stem.name + ".ply")
        if path.exists():
            raise FileExistsError(17, "a file of that name exists", str(path))
        frame.savePLY(str(path))
        return [path]
    number = frame.getMetadata().frameNumber
    written = []
    for name, image in images_of(frame, mode):
        if names is not None and name not in names:
            continue
        if fmt == "png":
            written.append(save_png(path_stem, name, image, value_range if name == "distance" else None, bar,
                                    number))
        else:
            path = path_stem.with_name(f"{path_stem.name}_{name}.npy")
            with open(path, "xb") as f:
                np.save(f, image)
            written.append(path)
    return written
