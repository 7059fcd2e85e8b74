"""The demo scene of the virtual camera: a wall tilted away to the right, a box in
front of it and three patches of different reflectivity on the wall."""
import numpy as np

WIDTH, HEIGHT = 320, 240
BOX_ROWS, BOX_COLUMNS = slice(90, 200), slice(40, 130)
BOX_DISTANCE_MM = 800.0


def demo_scene(width=WIDTH, height=HEIGHT):
    """(distance mm, reflectivity) arrays of height x width; the layout is drawn for
    320 x 240 and scaled to other sizes."""
    sx, sy = width / WIDTH, height / HEIGHT
    x = np.arange(width, dtype=np.float32) / sx
    distance = np.tile(1200.0 + 4.0 * x, (height, 1)).astype(np.float32)  # 1.2 m left, 2.5 m right
    reflectivity = np.full((height, width), 0.5, np.float32)

    def scaled(rows, columns):
        return (slice(round(rows.start * sy), round(rows.stop * sy)),
                slice(round(columns.start * sx), round(columns.stop * sx)))

    box = scaled(BOX_ROWS, BOX_COLUMNS)
    distance[box] = BOX_DISTANCE_MM
    reflectivity[box] = 0.8
    for i, r in enumerate((0.1, 0.3, 0.9)):
        reflectivity[scaled(slice(20, 70), slice(170 + 45 * i, 205 + 45 * i))] = r
    return distance, reflectivity
