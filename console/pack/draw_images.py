"""The language pack's pictograms: icons, bitmaps and the link cursor, drawn as PNG files.

Every picture is a list of filled shapes on a 32 by 32 grid (bitmaps on their own grid), drawn
back to front and scaled to the size asked for, with supersampling for smooth edges. Only the
standard library is used (zlib and struct write the PNG files).
"""

import math
import struct
import zlib

# ---------------------------------------------------------------------------------------------
# PNG output


def png_bytes(width, height, pixels):
    """pixels: rows of (r, g, b, a) tuples, 0..255."""
    raw = bytearray()
    for row in pixels:
        raw.append(0)  # filter type None
        for r, g, b, a in row:
            raw += bytes((r, g, b, a))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(bytes(raw), 9))
            + chunk(b"IEND", b""))


# ---------------------------------------------------------------------------------------------
# Shapes: functions of a point (x, y) in grid units that say whether the point is inside.


def rect(x0, y0, x1, y1):
    return lambda x, y: x0 <= x <= x1 and y0 <= y <= y1


def round_rect(x0, y0, x1, y1, r):
    def inside(x, y):
        if not (x0 <= x <= x1 and y0 <= y <= y1):
            return False
        cx = min(max(x, x0 + r), x1 - r)
        cy = min(max(y, y0 + r), y1 - r)
        return (x - cx) ** 2 + (y - cy) ** 2 <= r * r
    return inside


def ellipse(cx, cy, rx, ry):
    return lambda x, y: ((x - cx) / rx) ** 2 + ((y - cy) / ry) ** 2 <= 1.0


def ring(cx, cy, r0, r1, start=None, end=None):
    """An annulus, optionally only the part between two angles (degrees, clockwise from 3 o'clock)."""
    def inside(x, y):
        d = math.hypot(x - cx, y - cy)
        if not (r0 <= d <= r1):
            return False
        if start is None:
            return True
        a = math.degrees(math.atan2(y - cy, x - cx)) % 360.0
        s, e = start % 360.0, end % 360.0
        return s <= a <= e if s <= e else (a >= s or a <= e)
    return inside


def poly(*points):
    def inside(x, y):
        result = False
        n = len(points)
        for i in range(n):
            (xa, ya), (xb, yb) = points[i], points[(i + 1) % n]
            if (ya > y) != (yb > y) and x < (xb - xa) * (y - ya) / (yb - ya) + xa:
                result = not result
        return result
    return inside


def line(xa, ya, xb, yb, width):
    half = width / 2.0

    def inside(x, y):
        dx, dy = xb - xa, yb - ya
        t = ((x - xa) * dx + (y - ya) * dy) / float(dx * dx + dy * dy)
        t = min(max(t, 0.0), 1.0)
        return math.hypot(x - (xa + t * dx), y - (ya + t * dy)) <= half
    return inside


def render(shapes, width, height, grid_w=32.0, grid_h=32.0, samples=3, background=None):
    """shapes: (shape, (r, g, b, a)) back to front. Returns PNG bytes."""
    sx, sy = grid_w / width, grid_h / height
    rows = []
    n = samples * samples
    for py in range(height):
        row = []
        for px in range(width):
            acc = [0.0, 0.0, 0.0, 0.0]
            for i in range(samples):
                for j in range(samples):
                    x = (px + (j + 0.5) / samples) * sx
                    y = (py + (i + 0.5) / samples) * sy
                    colour = background(x, y) if background else (0, 0, 0, 0)
                    for shape, c in reversed(shapes):
                        if shape(x, y):
                            colour = c
                            break
                    a = colour[3] / 255.0
                    acc[0] += colour[0] * a
                    acc[1] += colour[1] * a
                    acc[2] += colour[2] * a
                    acc[3] += a
            if acc[3] > 0:
                row.append((round(acc[0] / acc[3]), round(acc[1] / acc[3]), round(acc[2] / acc[3]),
                            round(255 * acc[3] / n)))
            else:
                row.append((0, 0, 0, 0))
        rows.append(row)
    return png_bytes(width, height, rows)


# ---------------------------------------------------------------------------------------------
# Colours and parts shared by several pictograms

BLACK = (32, 32, 32, 255)
WHITE = (255, 255, 255, 255)
GREY = (128, 128, 128, 255)
LIGHT = (208, 208, 208, 255)
SILVER = (184, 190, 198, 255)
DARK = (72, 76, 84, 255)
BLUE = (40, 100, 200, 255)
SKY = (110, 170, 235, 255)
GREEN = (40, 160, 60, 255)
RED = (210, 40, 40, 255)
YELLOW = (240, 200, 80, 255)
ORANGE = (235, 140, 40, 255)
BROWN = (150, 100, 60, 255)


def outlined(outer, inner, colour, edge=BLACK):
    return [(outer, edge), (inner, colour)]


def badge_plus():
    return [(ellipse(24, 24, 7.5, 7.5), WHITE), (ellipse(24, 24, 6.5, 6.5), GREEN),
            (rect(20, 22.8, 28, 25.2), WHITE), (rect(22.8, 20, 25.2, 28), WHITE)]


def badge_minus():
    return [(ellipse(24, 24, 7.5, 7.5), WHITE), (ellipse(24, 24, 6.5, 6.5), RED),
            (rect(20, 22.6, 28, 25.4), WHITE)]


def badge_cross():
    return [(ellipse(24, 24, 7.5, 7.5), WHITE), (ellipse(24, 24, 6.5, 6.5), RED),
            (line(21, 21, 27, 27, 2.6), WHITE), (line(27, 21, 21, 27, 2.6), WHITE)]


def badge_dot(colour):
    return [(ellipse(25, 25, 6, 6), WHITE), (ellipse(25, 25, 5, 5), colour)]


def hard_disk(x0=2, y0=9, x1=30, y1=23):
    return (outlined(round_rect(x0, y0, x1, y1, 3), round_rect(x0 + 1, y0 + 1, x1 - 1, y1 - 1, 2), SILVER)
            + [(rect(x0 + 3, (y0 + y1) / 2 - 0.8, x1 - 9, (y0 + y1) / 2 + 0.8), DARK),
               (ellipse(x1 - 4.5, (y0 + y1) / 2, 1.8, 1.8), GREEN)])


def server_tower():
    return (outlined(round_rect(5, 2, 19, 30, 2), round_rect(6, 3, 18, 29, 1.5), SILVER)
            + [(rect(8, 6, 16, 8), DARK), (rect(8, 10, 16, 12), DARK), (ellipse(12, 25, 1.8, 1.8), GREEN)])


def disc(cx=16, cy=16, r=14):
    return [(ellipse(cx, cy, r, r), GREY), (ellipse(cx, cy, r - 1, r - 1), SILVER),
            (ring(cx, cy, r * 0.45, r - 2, 200, 250), SKY),
            (ring(cx, cy, r * 0.45, r - 2, 20, 70), (230, 190, 240, 255)),
            (ellipse(cx, cy, r * 0.3, r * 0.3), GREY), (ellipse(cx, cy, r * 0.15, r * 0.15), (0, 0, 0, 0))]


def monitor():
    return (outlined(round_rect(2, 3, 30, 23, 2), round_rect(3, 4, 29, 22, 1.5), LIGHT)
            + [(rect(5, 6, 27, 20), BLUE), (poly((7, 18), (14, 9), (19, 14), (22, 11), (25, 18)), SKY),
               (rect(13, 23, 19, 26), GREY), (round_rect(7, 26, 25, 30, 1.5), DARK)])


def question_mark(colour):
    return [(ring(16, 12, 3.2, 6.6, 180, 45), colour), (line(20.3, 15.8, 16.5, 19, 3.3), colour),
            (rect(14.4, 18.5, 17.6, 21.5), colour), (ellipse(16, 25.5, 2, 2), colour)]


# ---------------------------------------------------------------------------------------------
# The pictograms, by icon id


def exit_door():
    return ([(rect(6, 3, 20, 29), BROWN), (rect(8, 5, 18, 29), (40, 30, 25, 255)),
             (poly((8, 5), (15, 8), (15, 31), (8, 29)), (190, 140, 90, 255)), (ellipse(13.5, 18, 1, 1), YELLOW)]
            + [(rect(18, 14.5, 25, 19.5), GREEN), (poly((24, 10), (31, 17), (24, 24)), GREEN)])


def connection(state):
    shapes = server_tower() + [(line(19, 20, 28, 20, 2.2), DARK), (line(28, 20, 28, 8, 2.2), DARK)]
    if state == "connected":
        return shapes + badge_dot(GREEN)
    if state == "disconnected":
        return shapes + badge_dot(RED)
    return shapes + badge_cross()


def properties():
    return (outlined(poly((6, 2), (21, 2), (27, 8), (27, 30), (6, 30)),
                     poly((7, 3), (20.5, 3), (26, 8.5), (26, 29), (7, 29)), WHITE)
            + [(poly((20.5, 3), (26, 8.5), (20.5, 8.5)), LIGHT)]
            + [(rect(10, y, 22, y + 1.6), GREY) for y in (12, 16, 20)]
            + [(line(10, 25, 13, 28, 2.2), GREEN), (line(13, 28, 19, 22, 2.2), GREEN)])


def refresh():
    return [(ring(16, 16, 8, 12, 200, 340), GREEN), (poly((26, 5), (30.5, 15), (20, 13.5)), GREEN),
            (ring(16, 16, 8, 12, 20, 160), GREEN), (poly((6, 27), (1.5, 17), (12, 18.5)), GREEN)]


def round_sign(colour):
    return [(ellipse(16, 16, 14.5, 14.5), (20, 60, 140, 255)), (ellipse(16, 16, 13.5, 13.5), colour)]


def about():
    return round_sign(BLUE) + [(ellipse(16, 9, 2.4, 2.4), WHITE), (round_rect(13.8, 13, 18.2, 25, 1), WHITE)]


def help_sign():
    return round_sign(BLUE) + question_mark(WHITE)


def folder():
    return [(poly((2, 7), (11, 7), (14, 10), (30, 10), (30, 28), (2, 28)), (180, 140, 40, 255)),
            (poly((3, 8), (10.5, 8), (13.5, 11), (29, 11), (29, 27), (3, 27)), YELLOW),
            (poly((3, 14), (29, 14), (29, 27), (3, 27)), (250, 220, 120, 255))]


def connections_folder():
    return folder() + [(line(10, 21, 22, 21, 1.6), DARK), (ellipse(10, 21, 3, 3), GREEN), (ellipse(22, 21, 3, 3), BLUE)]


def chip():
    shapes = [(rect(7, 7, 25, 25), BLACK), (rect(8, 8, 24, 24), DARK), (ellipse(11, 11, 1.2, 1.2), GREY)]
    for p in (9.5, 13.5, 17.5, 21.5):
        shapes += [(rect(p, 3, p + 1.8, 7), GREY), (rect(p, 25, p + 1.8, 29), GREY),
                   (rect(3, p, 7, p + 1.8), GREY), (rect(25, p, 29, p + 1.8), GREY)]
    return shapes + [(rect(11, 14, 21, 18), GREEN)]


def optical_cartridge():
    return (outlined(rect(3, 3, 29, 29), rect(4, 4, 28, 28), (60, 90, 160, 255))
            + [(ellipse(16, 16, 10, 10), SILVER), (ring(16, 16, 4, 8.5, 200, 250), SKY),
               (ellipse(16, 16, 3, 3), GREY), (rect(12, 3, 20, 10), LIGHT), (rect(21, 24, 26, 27), WHITE)])


def printer():
    return (outlined(rect(9, 2, 23, 12), rect(10, 3, 22, 12), WHITE)
            + outlined(round_rect(2, 10, 30, 24, 2.5), round_rect(3, 11, 29, 23, 2), SILVER)
            + [(ellipse(25.5, 14.5, 1.3, 1.3), GREEN), (rect(6, 19, 26, 21), DARK)]
            + outlined(rect(8, 20, 24, 30), rect(9, 21, 23, 29), WHITE)
            + [(rect(11, 23, 21, 24), GREY), (rect(11, 26, 19, 27), GREY)])


def scanner():
    return (outlined(poly((2, 9), (28, 4), (29, 7), (3, 12)), poly((3, 9.7), (27.5, 5), (28, 6.3), (3.5, 11)), LIGHT)
            + outlined(round_rect(2, 13, 30, 27, 2.5), round_rect(3, 14, 29, 26, 2), SILVER)
            + [(rect(5, 16, 27, 19), (30, 40, 60, 255)), (rect(5, 17, 27, 18), (120, 240, 140, 255)),
               (ellipse(25.5, 23, 1.3, 1.3), GREEN)])


def tape():
    return (outlined(round_rect(2, 6, 30, 26, 2), round_rect(3, 7, 29, 25, 1.5), DARK)
            + [(rect(6, 9, 26, 19), LIGHT), (ellipse(11, 14, 4, 4), WHITE), (ellipse(11, 14, 1.6, 1.6), DARK),
               (ellipse(21, 14, 4, 4), WHITE), (ellipse(21, 14, 1.6, 1.6), DARK), (rect(11, 17.2, 21, 18.2), BROWN),
               (poly((9, 25), (11, 21), (21, 21), (23, 25)), GREY)])


def unknown():
    return (outlined(round_rect(3, 3, 29, 29, 4), round_rect(4, 4, 28, 28, 3.5), LIGHT) + question_mark(ORANGE))


def image_file():
    return (outlined(poly((5, 2), (20, 2), (27, 9), (27, 30), (5, 30)),
                     poly((6, 3), (19.5, 3), (26, 9.5), (26, 29), (6, 29)), WHITE)
            + [(poly((19.5, 3), (26, 9.5), (19.5, 9.5)), LIGHT)]
            + hard_disk(8, 15, 24, 25))


def network():
    blue_globe = [(ellipse(16, 16, 14, 14), (20, 60, 140, 255)), (ellipse(16, 16, 13, 13), SKY)]
    grid = [(ring(16, 16, 12.2, 13.2), BLUE), (rect(3, 15.4, 29, 16.6), BLUE), (rect(15.4, 3, 16.6, 29), BLUE),
            (rect(5, 9.4, 27, 10.4), BLUE), (rect(5, 21.6, 27, 22.6), BLUE)]
    meridians = [(lambda x, y: abs(((x - 16) / 6.5) ** 2 + ((y - 16) / 13) ** 2 - 1) < 0.09, BLUE)]
    land = [(poly((8, 8), (14, 6), (15, 12), (10, 15), (7, 12)), GREEN),
            (poly((18, 17), (25, 15), (24, 24), (19, 26)), GREEN)]
    return blue_globe + land + grid + meridians


def computer():
    return monitor()


def statistics():
    return (outlined(rect(2, 3, 30, 29), rect(3, 4, 29, 28), WHITE)
            + [(rect(6, 18, 10, 26), BLUE), (rect(12, 12, 16, 26), GREEN), (rect(18, 15, 22, 26), ORANGE),
               (rect(24, 8, 28, 26), RED), (rect(5, 26, 29, 27), DARK)])


def application():
    return monitor() + [(rect(13, 23, 19, 26), GREY)] + hard_disk(12, 17, 31, 29)[:2] + [
        (rect(15, 22.3, 24, 23.7), DARK), (ellipse(27.5, 23, 1.5, 1.5), ORANGE)]


def inactive(shapes):
    """The picture of an inactive device: the same shapes, pale grey."""
    def grey(c):
        v = round(0.3 * c[0] + 0.59 * c[1] + 0.11 * c[2])
        v = round(v + (255 - v) * 0.45)
        return (v, v, v, c[3] * 3 // 4)
    return [(s, grey(c)) for s, c in shapes]


def add_device():
    return hard_disk() + badge_plus()


def remove_device():
    return hard_disk() + badge_minus()


# icon id -> (what it shows, drawing)
ICONS = {
    128: ("the console", application),
    148: ("CD/DVD drive", lambda: disc()),
    149: ("CD/DVD drive, inactive", lambda: inactive(disc())),
    150: ("disk", lambda: hard_disk()),
    151: ("disk, inactive", lambda: inactive(hard_disk())),
    154: ("WORM and magneto-optical drive", optical_cartridge),
    155: ("WORM and magneto-optical drive, inactive", lambda: inactive(optical_cartridge())),
    156: ("printer", printer),
    157: ("printer, inactive", lambda: inactive(printer())),
    158: ("RAM disk and processor", chip),
    159: ("RAM disk and processor, inactive", lambda: inactive(chip())),
    160: ("scanner", scanner),
    161: ("scanner, inactive", lambda: inactive(scanner())),
    162: ("tape", tape),
    163: ("tape, inactive", lambda: inactive(tape())),
    164: ("unknown device", unknown),
    165: ("unknown device, inactive", lambda: inactive(unknown())),
    167: ("about", about),
    170: ("exit", exit_door),
    171: ("connection, connected; add connection", lambda: connection("connected")),
    172: ("remove connection", lambda: connection("remove")),
    173: ("add device", add_device),
    174: ("remove device", remove_device),
    175: ("Connections folder", connections_folder),
    176: ("connection, not connected", lambda: connection("disconnected")),
    177: ("image file", image_file),
    178: ("image file, inactive", lambda: inactive(image_file())),
    179: ("refresh", refresh),
    180: ("properties", properties),
    185: ("computer", computer),
    186: ("help", help_sign),
    190: ("network device", network),
    191: ("network device, inactive", lambda: inactive(network())),
    195: ("statistics", statistics),
}

ICON_SIZES = {128: (16, 32, 48)}
DEFAULT_ICON_SIZES = (16, 32)


def icon_files():
    """(archive name, PNG bytes) of every icon at every size it comes in."""
    for icon_id, (_, draw) in sorted(ICONS.items()):
        for size in ICON_SIZES.get(icon_id, DEFAULT_ICON_SIZES):
            yield "icons/%d-%d.png" % (icon_id, size), render(draw(), size, size, samples=4 if size <= 16 else 3)


# ---------------------------------------------------------------------------------------------
# Bitmaps and the cursor


def wizard_header():
    # 136: the header picture of the add-device wizard's inner pages.
    return render(add_device(), 49, 49)


def wizard_watermark():
    # 137: the tall picture on the welcome, completion and failure pages.
    def gradient(x, y):
        t = y / 314.0
        return (round(20 + 40 * t), round(50 + 90 * t), round(120 + 110 * t), 255)
    shapes = []
    for shape, colour in hard_disk():
        shapes.append((lambda x, y, s=shape: s((x - 18) / 4.0, (y - 60) / 4.0), colour))
    for shape, colour in disc():
        shapes.append((lambda x, y, s=shape: s((x - 46) / 3.0, (y - 160) / 3.0), colour))
    return render(shapes, 164, 314, grid_w=164, grid_h=314, samples=2, background=gradient)


def menu_sidebar():
    # 187: the strip at the left edge of owner-drawn menus, anchored at their bottom.
    def gradient(x, y):
        t = y / 180.0
        return (round(10 + 30 * t), round(20 + 60 * t), round(60 + 140 * t), 255)
    shapes = []
    for shape, colour in application():
        shapes.append((lambda x, y, s=shape: s((x - 2) * 32 / 28.0, (y - 148) * 32 / 28.0), colour))
    return render(shapes, 32, 180, grid_w=32, grid_h=180, samples=2, background=gradient)


BITMAPS = {
    136: ("wizard header", wizard_header),
    137: ("wizard watermark", wizard_watermark),
    187: ("menu sidebar", menu_sidebar),
}


def bitmap_files():
    for bitmap_id, (_, draw) in sorted(BITMAPS.items()):
        yield "bitmaps/%d.png" % bitmap_id, draw()


LINK_CURSOR_HOTSPOT = (11, 1)


def link_cursor():
    # 1031: a pointing hand, its hot spot at the tip of the index finger.
    def hand(grow):
        g = grow
        return [round_rect(9 - g, 1 - g, 14 + g, 18 + g, 2.5 + g), round_rect(14 - g, 10 - g, 18 + g, 18 + g, 2 + g),
                round_rect(18 - g, 11 - g, 22 + g, 19 + g, 2 + g), round_rect(22 - g, 12 - g, 26 + g, 20 + g, 2 + g),
                round_rect(9 - g, 15 - g, 26 + g, 27 + g, 4 + g),
                poly((4 - g, 14 - g * 0.7), (9 + g, 16), (10 + g, 24), (8, 23 + g))]
    shapes = [(s, BLACK) for s in hand(1.0)] + [(s, WHITE) for s in hand(0.0)]
    return render(shapes, 32, 32)


def cursor_files():
    yield "cursors/1031.png", link_cursor()
