#!/usr/bin/python3
"""Draws the GUI's icons, the sync spinner and the program's logos.

Every picture is made here from circles, boxes, strokes and polygons, filled
with anti-aliased edges from their signed distances, and written as an 8-bit
RGBA PNG with nothing but the standard library. The PNG files are checked
in, so that a build needs no Python; run this after changing a drawing:

    src/qt/res/draw_icons.py            write every file and src/qt/tarnvale.qrc,
                                        which lists them
    src/qt/res/draw_icons.py --check    exit 1 when a checked-in file's
                                        pixels differ from the drawing, a
                                        drawn file is missing or the list
                                        is not current

The monochrome icons are one dark colour with transparency, since the
"other" platform style recolours them to the palette's colour; the logos
are colourful, since the test networks' looks rotate their hues.
"""

import argparse
import math
import os
import struct
import sys
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))

ICON_SIZE = 64
LOGO_SIZE = 256
SPINNER_FRAMES = 36

INK = (0x26, 0x33, 0x40)
ACCENT = (0x1f, 0x6f, 0xb5)
GREEN = (0x2e, 0x8b, 0x57)
RED = (0xc0, 0x39, 0x2b)
AMBER = (0xd9, 0x8c, 0x1a)


# --- Shapes: signed distance in pixels, negative inside ---------------------

class Shape:
    def sd(self, x, y):
        raise NotImplementedError

    def __or__(self, other):
        return Union(self, other)

    def __sub__(self, other):
        return Subtract(self, other)

    def __and__(self, other):
        return Intersect(self, other)


class Circle(Shape):
    def __init__(self, cx, cy, r):
        self.cx, self.cy, self.r = cx, cy, r

    def sd(self, x, y):
        return math.hypot(x - self.cx, y - self.cy) - self.r


class Ring(Shape):
    def __init__(self, cx, cy, r, width):
        self.cx, self.cy, self.r, self.half = cx, cy, r, width / 2

    def sd(self, x, y):
        return abs(math.hypot(x - self.cx, y - self.cy) - self.r) - self.half


class Box(Shape):
    """An axis-aligned box with rounded corners of radius `round`."""

    def __init__(self, x0, y0, x1, y1, round=0.0):
        self.cx, self.cy = (x0 + x1) / 2, (y0 + y1) / 2
        self.hx, self.hy = (x1 - x0) / 2 - round, (y1 - y0) / 2 - round
        self.round = round

    def sd(self, x, y):
        qx = abs(x - self.cx) - self.hx
        qy = abs(y - self.cy) - self.hy
        outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
        return outside + min(max(qx, qy), 0.0) - self.round


class Frame(Shape):
    """The outline of a box, `width` wide, centred on its edge."""

    def __init__(self, x0, y0, x1, y1, width, round=0.0):
        self.box = Box(x0, y0, x1, y1, round)
        self.half = width / 2

    def sd(self, x, y):
        return abs(self.box.sd(x, y)) - self.half


class Stroke(Shape):
    """A straight stroke with round ends through the points."""

    def __init__(self, points, width):
        self.segments = list(zip(points, points[1:]))
        self.half = width / 2

    def sd(self, x, y):
        best = float("inf")
        for (ax, ay), (bx, by) in self.segments:
            dx, dy = bx - ax, by - ay
            length2 = dx * dx + dy * dy
            t = 0.0 if length2 == 0 else max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / length2))
            best = min(best, math.hypot(x - ax - t * dx, y - ay - t * dy))
        return best - self.half


class Polygon(Shape):
    def __init__(self, points):
        self.points = points

    def sd(self, x, y):
        pts = self.points
        best = float("inf")
        inside = False
        j = len(pts) - 1
        for i in range(len(pts)):
            (ax, ay), (bx, by) = pts[j], pts[i]
            dx, dy = bx - ax, by - ay
            length2 = dx * dx + dy * dy
            t = 0.0 if length2 == 0 else max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / length2))
            best = min(best, math.hypot(x - ax - t * dx, y - ay - t * dy))
            if (ay > y) != (by > y) and x < ax + (y - ay) * dx / dy:
                inside = not inside
            j = i
        return -best if inside else best


class Sector(Shape):
    """The part of a disc from the top, clockwise, through `fraction` of it."""

    def __init__(self, cx, cy, r, fraction):
        self.disc = Circle(cx, cy, r)
        self.cx, self.cy, self.r = cx, cy, r
        self.sweep = fraction * 2 * math.pi

    def sd(self, x, y):
        disc = self.disc.sd(x, y)
        if self.sweep >= 2 * math.pi:
            return disc
        dx, dy = x - self.cx, y - self.cy
        angle = math.atan2(dx, -dy) % (2 * math.pi)
        if angle <= self.sweep:
            # Inside the wedge: the distance to its nearer edge ray.
            to_edge = min(self._ray_distance(dx, dy, 0.0), self._ray_distance(dx, dy, self.sweep))
            return max(disc, -to_edge)
        return max(disc, min(self._ray_distance(dx, dy, 0.0), self._ray_distance(dx, dy, self.sweep)))

    def _ray_distance(self, dx, dy, angle):
        ux, uy = math.sin(angle), -math.cos(angle)
        t = max(0.0, min(self.r, dx * ux + dy * uy))
        return math.hypot(dx - t * ux, dy - t * uy)


class Union(Shape):
    def __init__(self, a, b):
        self.a, self.b = a, b

    def sd(self, x, y):
        return min(self.a.sd(x, y), self.b.sd(x, y))


class Subtract(Shape):
    def __init__(self, a, b):
        self.a, self.b = a, b

    def sd(self, x, y):
        return max(self.a.sd(x, y), -self.b.sd(x, y))


class Intersect(Shape):
    def __init__(self, a, b):
        self.a, self.b = a, b

    def sd(self, x, y):
        return max(self.a.sd(x, y), self.b.sd(x, y))


class Shifted(Shape):
    def __init__(self, shape, dx, dy):
        self.shape, self.dx, self.dy = shape, dx, dy

    def sd(self, x, y):
        return self.shape.sd(x - self.dx, y - self.dy)


# --- Canvas ------------------------------------------------------------------

class Canvas:
    def __init__(self, size):
        self.size = size
        # Premultiplied red, green, blue and alpha, 0..1.
        self.pixels = [[0.0, 0.0, 0.0, 0.0] for _ in range(size * size)]

    def fill(self, shape, colour, alpha=1.0, scale=1.0):
        """Paints `shape` (drawn on a 64-pixel grid, scaled by `scale`) over
        what is there; `colour` may be a function of (x, y) in grid units."""
        for py in range(self.size):
            y = (py + 0.5) / scale
            row = py * self.size
            for px in range(self.size):
                x = (px + 0.5) / scale
                coverage = 0.5 - shape.sd(x, y) * scale
                if coverage <= 0.0:
                    continue
                a = min(coverage, 1.0) * alpha
                r, g, b = colour(x, y) if callable(colour) else colour
                p = self.pixels[row + px]
                keep = 1.0 - a
                p[0] = r / 255 * a + p[0] * keep
                p[1] = g / 255 * a + p[1] * keep
                p[2] = b / 255 * a + p[2] * keep
                p[3] = a + p[3] * keep

    def rgba(self):
        out = bytearray()
        for r, g, b, a in self.pixels:
            if a <= 0.0:
                out += b"\0\0\0\0"
                continue
            out += bytes((round(min(r / a, 1.0) * 255), round(min(g / a, 1.0) * 255),
                          round(min(b / a, 1.0) * 255), round(min(a, 1.0) * 255)))
        return bytes(out)


# --- PNG ---------------------------------------------------------------------

def png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def encode_png(size, rgba):
    rows = b"".join(b"\0" + rgba[y * size * 4:(y + 1) * size * 4] for y in range(size))
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", header) +
            png_chunk(b"IDAT", zlib.compress(rows, 9)) + png_chunk(b"IEND", b""))


def decode_png(data):
    """The size and RGBA bytes of a PNG this script wrote (8-bit RGBA,
    filter 0); None for anything else."""
    if not data.startswith(b"\x89PNG\r\n\x1a\n"):
        return None
    pos, size, idat = 8, None, b""
    while pos + 8 <= len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
            if width != height or depth != 8 or colour != 6 or interlace != 0:
                return None
            size = width
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    if size is None:
        return None
    rows = zlib.decompress(idat)
    stride = size * 4 + 1
    if len(rows) != stride * size or any(rows[y * stride] != 0 for y in range(size)):
        return None
    return size, b"".join(rows[y * stride + 1:(y + 1) * stride] for y in range(size))


# --- Drawings (on a 64-unit grid) ---------------------------------------------

def plus(cx, cy, half, width):
    return Stroke([(cx - half, cy), (cx + half, cy)], width) | Stroke([(cx, cy - half), (cx, cy + half)], width)


def minus(cx, cy, half, width):
    return Stroke([(cx - half, cy), (cx + half, cy)], width)


def arrow(tail, head, width, barb):
    (tx, ty), (hx, hy) = tail, head
    length = math.hypot(hx - tx, hy - ty)
    ux, uy = (hx - tx) / length, (hy - ty) / length
    left = (hx - barb * (ux + uy), hy - barb * (uy - ux))
    right = (hx - barb * (ux - uy), hy - barb * (uy + ux))
    return Stroke([tail, head], width) | Stroke([left, head, right], width)


def check_mark(width):
    return Stroke([(17, 33), (28, 44), (47, 22)], width)


def eye():
    """An almond outline (two discs' overlap less a smaller overlap) and a pupil."""
    outer = Circle(32, 52, 34) & Circle(32, 12, 34)
    inner = Circle(32, 52, 29) & Circle(32, 12, 29)
    return (outer - inner) | Circle(32, 32, 7)


def letter_a():
    return Stroke([(8, 54), (22, 12), (36, 54)], 6) | Stroke([(13, 40), (31, 40)], 5)


def padlock(open_shackle):
    body = Box(12, 28, 52, 58, 5) - Box(29, 37, 35, 49, 2)
    # The shackle's arch with its two legs down to the body.
    shackle = ((Ring(32, 24, 12, 6) & Box(0, 0, 64, 24)) | Stroke([(20, 24), (20, 30)], 6) |
               Stroke([(44, 24), (44, 30)], 6))
    if open_shackle:
        # Pulled up, its left leg still in the body.
        shackle = (Shifted(shackle, 0, -8) - Box(38, 20, 50, 28)) | Stroke([(20, 16), (20, 30)], 6)
    return body | shackle


def signal_bars(lit):
    layers = []
    for i in range(4):
        x0 = 8 + i * 13
        bar = Box(x0, 50 - (i + 1) * 10, x0 + 9, 56, 2)
        layers.append((bar, INK, 1.0 if i < lit else 0.22))
    return layers


def hd_tree():
    return (Circle(32, 14, 7) | Circle(15, 48, 7) | Circle(49, 48, 7) |
            Stroke([(32, 14), (15, 48)], 4) | Stroke([(32, 14), (49, 48)], 4))


def warning_sign():
    triangle = Polygon([(32, 6), (60, 56), (4, 56)])
    mark = Stroke([(32, 22), (32, 38)], 6) | Circle(32, 47, 3.5)
    return triangle - mark


def cube():
    top = Polygon([(32, 6), (56, 18), (32, 30), (8, 18)])
    left = Polygon([(8, 22), (30, 34), (30, 60), (8, 48)])
    right = Polygon([(34, 34), (56, 22), (56, 48), (34, 60)])
    return top, left, right


def icon_layers(name):
    """The layers (shape, colour, alpha) of a 64-unit icon."""
    mono = lambda shape: [(shape, INK, 1.0)]
    if name == "add":
        return mono(plus(32, 32, 20, 8))
    if name == "remove":
        return mono(Stroke([(16, 16), (48, 48)], 8) | Stroke([(48, 16), (16, 48)], 8))
    if name == "edit":
        pencil = Polygon([(42, 8), (56, 22), (24, 54), (10, 40)])
        tip = Polygon([(10, 40), (24, 54), (6, 58)])
        return mono(pencil - Stroke([(36, 14), (50, 28)], 2) | tip)
    if name == "editcopy":
        back = Frame(8, 8, 38, 44, 5, 4)
        front = Box(22, 20, 56, 58, 5) - Box(27, 25, 51, 53, 2)
        return mono((back - Box(19, 17, 59, 61, 5)) | front)
    if name == "editpaste":
        board = Frame(12, 12, 52, 58, 5, 5)
        clip = Box(22, 6, 42, 18, 3)
        lines = Stroke([(21, 32), (43, 32)], 4) | Stroke([(21, 42), (43, 42)], 4)
        return mono((board - Box(20, 8, 44, 20)) | clip | lines)
    if name == "export":
        tray = Stroke([(10, 36), (10, 54), (54, 54), (54, 36)], 6)
        return mono(tray | arrow((32, 44), (32, 8), 6, 12))
    if name == "address-book":
        book = Box(12, 6, 54, 58, 5) - Box(20, 12, 48, 52, 2)
        spine = Stroke([(8, 16), (16, 16)], 4) | Stroke([(8, 32), (16, 32)], 4) | Stroke([(8, 48), (16, 48)], 4)
        person = Circle(34, 26, 6) | (Circle(34, 46, 11) & Box(0, 0, 64, 46))
        return mono(book | spine | person)
    if name.startswith("connect_"):
        return signal_bars(int(name[-1]))
    if name == "eye":
        return mono(eye())
    if name == "eye_minus":
        return [(eye() - Circle(50, 50, 13), INK, 1.0), (minus(50, 50, 8, 5), INK, 1.0)]
    if name == "eye_plus":
        return [(eye() - Circle(50, 50, 13), INK, 1.0), (plus(50, 50, 8, 5), INK, 1.0)]
    if name == "fontbigger":
        return mono(letter_a() | plus(50, 20, 9, 5))
    if name == "fontsmaller":
        return mono(letter_a() | minus(50, 20, 9, 5))
    if name == "hd_enabled":
        return mono(hd_tree())
    if name == "hd_disabled":
        return [(hd_tree() - Stroke([(6, 58), (58, 6)], 10), INK, 0.45), (Stroke([(8, 56), (56, 8)], 5), INK, 1.0)]
    if name == "history":
        return mono(Ring(32, 32, 24, 6) | Stroke([(32, 32), (32, 16)], 5) | Stroke([(32, 32), (44, 38)], 5))
    if name == "lock_closed":
        return mono(padlock(False))
    if name == "lock_open":
        return mono(padlock(True))
    if name == "network_disabled":
        meridians = Circle(32, 32, 24) & (Ring(56, 32, 30, 4) | Ring(8, 32, 30, 4))
        globe = Ring(32, 32, 24, 5) | Stroke([(8, 32), (56, 32)], 4) | meridians
        return [(globe - Stroke([(6, 58), (58, 6)], 10), INK, 0.5), (Stroke([(8, 56), (56, 8)], 5), RED, 1.0)]
    if name == "overview":
        roof = Polygon([(32, 6), (60, 30), (4, 30)])
        body = Box(12, 28, 52, 58, 2) - Box(26, 40, 38, 58)
        return mono(roof | body)
    if name == "prompticon":
        return mono(Stroke([(12, 18), (28, 32), (12, 46)], 6) | Stroke([(34, 48), (52, 48)], 6))
    if name == "proxy":
        nodes = Circle(10, 32, 7) | Circle(54, 32, 7) | Box(24, 22, 40, 42, 3)
        return mono(nodes | Stroke([(10, 32), (54, 32)], 4))
    if name == "receiving_addresses":
        tray = Stroke([(8, 38), (8, 56), (56, 56), (56, 38)], 6) | Stroke([(8, 44), (24, 44), (28, 50), (36, 50), (40, 44), (56, 44)], 4)
        return mono(tray | arrow((32, 6), (32, 38), 6, 11))
    if name == "send":
        plane = Polygon([(6, 30), (58, 8), (40, 58), (30, 38)])
        return mono(plane - Stroke([(30, 38), (52, 14)], 3))
    if name == "synced":
        return mono(Circle(32, 32, 27) - check_mark(7))
    if name == "transaction_0":
        return [(Ring(32, 32, 22, 4), INK, 0.6)]
    if name in ("transaction_1", "transaction_2", "transaction_3", "transaction_4", "transaction_5"):
        filled = int(name[-1]) / 5
        return [(Ring(32, 32, 24, 4), INK, 1.0), (Sector(32, 32, 19, filled), INK, 1.0)]
    if name == "transaction_confirmed":
        return [(Circle(32, 32, 27) - check_mark(7), GREEN, 1.0)]
    if name == "transaction_conflicted":
        return [(warning_sign(), RED, 1.0)]
    if name == "transaction_abandoned":
        return [(Ring(32, 32, 23, 7) | (Stroke([(16, 48), (48, 16)], 7) & Circle(32, 32, 23)), INK, 1.0)]
    if name == "tx_inout":
        return mono(arrow((8, 22), (54, 22), 6, 10) | arrow((56, 44), (10, 44), 6, 10))
    if name == "tx_input":
        return mono(Stroke([(10, 12), (10, 54), (54, 54)], 6) | arrow((52, 12), (18, 46), 6, 14))
    if name == "tx_output":
        return mono(Stroke([(10, 12), (10, 54), (54, 54)], 6) | arrow((20, 44), (52, 12), 6, 14))
    if name == "tx_mined":
        top, left, right = cube()
        return [(top, INK, 1.0), (left, INK, 0.75), (right, INK, 0.5)]
    if name == "warning":
        return [(warning_sign(), AMBER, 1.0)]
    raise KeyError(name)


ICON_NAMES = [
    "add", "address-book", "connect_0", "connect_1", "connect_2", "connect_3", "connect_4", "edit",
    "editcopy", "editpaste", "export", "eye", "eye_minus", "eye_plus", "fontbigger", "fontsmaller",
    "hd_disabled", "hd_enabled", "history", "lock_closed", "lock_open", "network_disabled",
    "overview", "prompticon", "proxy", "receiving_addresses", "remove", "send", "synced",
    "transaction_0", "transaction_1", "transaction_2", "transaction_3", "transaction_4",
    "transaction_5", "transaction_abandoned", "transaction_confirmed", "transaction_conflicted",
    "tx_inout", "tx_input", "tx_mined", "tx_output", "warning",
]


def draw_icon(name):
    canvas = Canvas(ICON_SIZE)
    for shape, colour, alpha in icon_layers(name):
        canvas.fill(shape, colour, alpha)
    return canvas


def draw_spinner(frame):
    """Twelve dots on a circle, one bright and a fading tail behind it; the
    whole turns by 10 degrees a frame."""
    canvas = Canvas(ICON_SIZE)
    turn = frame * 2 * math.pi / SPINNER_FRAMES
    for dot in range(12):
        angle = turn + dot * 2 * math.pi / 12
        cx, cy = 32 + 22 * math.sin(angle), 32 - 22 * math.cos(angle)
        canvas.fill(Circle(cx, cy, 5), INK, 0.15 + 0.85 * (dot + 1) / 12)
    return canvas


def draw_logo(splash):
    """A tarn under a peak: a round blue lake with a white mountain and its
    reflection, ringed in gold. The splash version (the test networks' base
    image) has a wider ring and a green lake."""
    canvas = Canvas(LOGO_SIZE)
    scale = LOGO_SIZE / 64
    deep = (0x12, 0x4e, 0x8a) if not splash else (0x11, 0x6b, 0x5a)
    shallow = (0x3f, 0x9b, 0xd8) if not splash else (0x43, 0xb5, 0x8c)

    def water(x, y):
        t = max(0.0, min(1.0, (y - 6) / 52))
        return tuple(round(s + (d - s) * t) for s, d in zip(shallow, deep))

    canvas.fill(Circle(32, 32, 30), (0xd4, 0xa0, 0x2a), 1.0, scale)
    canvas.fill(Circle(32, 32, 26.5 if not splash else 24.5), water, 1.0, scale)
    peak = Polygon([(14, 36), (28, 14), (33, 22), (38, 16), (50, 36)])
    canvas.fill(peak, (0xf4, 0xf7, 0xfa), 1.0, scale)
    snow_line = Polygon([(22, 26.5), (28, 17), (31, 21.5), (26, 24), (24, 27)])
    canvas.fill(snow_line, (0xc9, 0xd6, 0xe3), 1.0, scale)
    reflection = Polygon([(16, 40), (28, 56), (33, 50), (38, 55), (48, 40)]) & Circle(32, 32, 26)
    canvas.fill(reflection, (0xf4, 0xf7, 0xfa), 0.35, scale)
    canvas.fill(Stroke([(12, 38), (52, 38)], 1.6), (0xf4, 0xf7, 0xfa), 0.9, scale)
    return canvas


def drawings():
    """Every file under res/, with its drawing function."""
    for name in ICON_NAMES:
        yield os.path.join("icons", name + ".png"), ICON_SIZE, lambda name=name: draw_icon(name)
    for frame in range(SPINNER_FRAMES):
        yield (os.path.join("animation", "spinner-%03d.png" % frame), ICON_SIZE,
               lambda frame=frame: draw_spinner(frame))
    yield os.path.join("icons", "pelmint.png"), LOGO_SIZE, lambda: draw_logo(False)
    yield os.path.join("icons", "tarnvale_splash.png"), LOGO_SIZE, lambda: draw_logo(True)


def qrc_text():
    """tarnvale.qrc: every drawing under its resource name, the file name
    without ".png" (":/icons/add", ":/animation/spinner-000")."""
    lines = ["<!DOCTYPE RCC><RCC version=\"1.0\">",
             "<!-- Written by res/draw_icons.py with the pictures it draws. -->"]
    for prefix in ("icons", "animation"):
        lines.append("<qresource prefix=\"/%s\">" % prefix)
        for relative, _, _ in sorted(drawings()):
            folder, name = os.path.split(relative)
            if folder == prefix:
                lines.append("    <file alias=\"%s\">res/%s/%s</file>" % (name[:-4], folder, name))
        lines.append("</qresource>")
    lines.append("</RCC>")
    return "\n".join(lines) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--check", action="store_true",
                        help="compare the checked-in files with the drawings, write nothing")
    args = parser.parse_args()
    stale = []
    for relative, size, draw in drawings():
        path = os.path.join(HERE, relative)
        rgba = draw().rgba()
        if args.check:
            try:
                with open(path, "rb") as f:
                    stored = decode_png(f.read())
            except OSError:
                stored = None
            if stored != (size, rgba):
                stale.append(relative)
            continue
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(encode_png(size, rgba))
    qrc_path = os.path.join(os.path.dirname(HERE), "tarnvale.qrc")
    if args.check:
        try:
            with open(qrc_path, encoding="utf-8") as f:
                if f.read() != qrc_text():
                    stale.append("../tarnvale.qrc")
        except OSError:
            stale.append("../tarnvale.qrc")
    else:
        with open(qrc_path, "w", encoding="utf-8") as f:
            f.write(qrc_text())
    if stale:
        print("draw_icons: differ from their drawings (run src/qt/res/draw_icons.py): " +
              ", ".join(stale), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
