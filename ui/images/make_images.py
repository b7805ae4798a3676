#!/usr/bin/env python3
"""Draws the window's pictures and writes them as PNG files beside this script.

Plain shapes, supersampled 4x4 for smooth edges; the standard library only.
Run it again after changing a drawing and commit the PNG files with it.
"""
import math
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
SS = 4  # samples per pixel along each axis


def hex_rgba(text, alpha=255):
    text = text.lstrip("#")
    return (int(text[0:2], 16), int(text[2:4], 16), int(text[4:6], 16), alpha)


class Canvas:
    def __init__(self, width, height, background=(0, 0, 0, 0)):
        self.w, self.h = width, height
        self.px = [list(background) for _ in range(width * height)]

    def fill(self, inside, colour, box=None):
        """Blends `colour` over every pixel by the share of its samples for which inside(x, y) holds."""
        x0, y0, x1, y1 = box if box else (0, 0, self.w, self.h)
        x0, y0 = max(0, int(math.floor(x0))), max(0, int(math.floor(y0)))
        x1, y1 = min(self.w, int(math.ceil(x1))), min(self.h, int(math.ceil(y1)))
        for py in range(y0, y1):
            for px in range(x0, x1):
                hits = 0
                for sy in range(SS):
                    for sx in range(SS):
                        if inside(px + (sx + 0.5) / SS, py + (sy + 0.5) / SS):
                            hits += 1
                if hits:
                    self.blend(px, py, colour, hits / (SS * SS))

    def blend(self, x, y, colour, cover):
        r, g, b, a = colour
        a = a / 255.0 * cover
        dst = self.px[y * self.w + x]
        da = dst[3] / 255.0
        out_a = a + da * (1 - a)
        if out_a <= 0:
            return
        for i, c in enumerate((r, g, b)):
            dst[i] = (c * a + dst[i] * da * (1 - a)) / out_a
        dst[3] = out_a * 255.0

    def gradient(self, top, bottom):
        for y in range(self.h):
            t = y / max(1, self.h - 1)
            c = [top[i] + (bottom[i] - top[i]) * t for i in range(4)]
            for x in range(self.w):
                self.px[y * self.w + x] = list(c)

    def save(self, name):
        raw = bytearray()
        for y in range(self.h):
            raw.append(0)
            for x in range(self.w):
                raw.extend(max(0, min(255, int(round(v)))) for v in self.px[y * self.w + x])

        def chunk(kind, data):
            body = kind + data
            return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

        png = b"\x89PNG\r\n\x1a\n"
        png += chunk(b"IHDR", struct.pack(">IIBBBBB", self.w, self.h, 8, 6, 0, 0, 0))
        png += chunk(b"IDAT", zlib.compress(bytes(raw), 9))
        png += chunk(b"IEND", b"")
        with open(os.path.join(HERE, name), "wb") as f:
            f.write(png)


# Shapes: each returns (inside, bounding box).
def circle(cx, cy, r):
    return (lambda x, y: (x - cx) ** 2 + (y - cy) ** 2 <= r * r), (cx - r, cy - r, cx + r, cy + r)


def ring(cx, cy, r_out, r_in):
    return (lambda x, y: r_in * r_in <= (x - cx) ** 2 + (y - cy) ** 2 <= r_out * r_out), (
        cx - r_out, cy - r_out, cx + r_out, cy + r_out)


def rect(x0, y0, x1, y1, radius=0.0):
    def inside(x, y):
        if not (x0 <= x <= x1 and y0 <= y <= y1):
            return False
        if radius <= 0:
            return True
        cx = min(max(x, x0 + radius), x1 - radius)
        cy = min(max(y, y0 + radius), y1 - radius)
        return (x - cx) ** 2 + (y - cy) ** 2 <= radius * radius
    return inside, (x0, y0, x1, y1)


def polygon(points):
    def inside(x, y):
        result = False
        j = len(points) - 1
        for i in range(len(points)):
            xi, yi = points[i]
            xj, yj = points[j]
            if (yi > y) != (yj > y) and x < (xj - xi) * (y - yi) / (yj - yi) + xi:
                result = not result
            j = i
        return result
    xs = [p[0] for p in points]
    ys = [p[1] for p in points]
    return inside, (min(xs), min(ys), max(xs), max(ys))


def line(x0, y0, x1, y1, width):
    half = width / 2.0
    dx, dy = x1 - x0, y1 - y0
    length2 = dx * dx + dy * dy or 1e-9

    def inside(x, y):
        t = max(0.0, min(1.0, ((x - x0) * dx + (y - y0) * dy) / length2))
        px, py = x0 + t * dx, y0 + t * dy
        return (x - px) ** 2 + (y - py) ** 2 <= half * half
    return inside, (min(x0, x1) - half, min(y0, y1) - half, max(x0, x1) + half, max(y0, y1) + half)


def arc(cx, cy, r, width):
    """The quarter of a ring below and right of its centre."""
    def inside(x, y):
        return x > cx and y > cy and r - width <= math.hypot(x - cx, y - cy) <= r
    return inside, (cx, cy, cx + r, cy + r)


def draw(canvas, shape, colour):
    inside, box = shape
    canvas.fill(inside, colour, box)


def scaled(shape_fn, s):
    """The same shape drawn on a grid s times larger."""
    def make(*args):
        return shape_fn(*[a * s for a in args])
    return make


# The card: a rounded card with a magnetic stripe and a chip; used by the icon and the about picture.
def key_card(c, x, y, w, h, body, stripe, chip):
    draw(c, rect(x, y, x + w, y + h, h * 0.12), body)
    draw(c, rect(x, y + h * 0.18, x + w, y + h * 0.36), stripe)
    draw(c, rect(x + w * 0.1, y + h * 0.5, x + w * 0.34, y + h * 0.8, h * 0.05), chip)


def key(c, s, ox, oy, colour, hole):
    """A key lying left to right in a 16x16 cell scaled by s at (ox, oy)."""
    draw(c, circle(ox + 4.5 * s, oy + 8 * s, 3.6 * s), colour)
    draw(c, circle(ox + 4.5 * s, oy + 8 * s, 1.3 * s), hole)
    draw(c, rect(ox + 7 * s, oy + 7 * s, ox + 15 * s, oy + 9 * s), colour)
    draw(c, rect(ox + 11 * s, oy + 9 * s, ox + 12.5 * s, oy + 11.5 * s), colour)
    draw(c, rect(ox + 13.5 * s, oy + 9 * s, ox + 15 * s, oy + 12 * s), colour)


def padlock(c, s, ox, oy):
    """A padlock in a 16x16 cell scaled by s."""
    draw(c, ring(ox + 8 * s, oy + 7 * s, 5 * s, 3.3 * s), hex_rgba("8a96a3"))
    draw(c, rect(ox + 2 * s, oy + 7 * s, ox + 14 * s, oy + 15.5 * s, 1.4 * s), hex_rgba("e8b23a"))
    draw(c, circle(ox + 8 * s, oy + 10.5 * s, 1.4 * s), hex_rgba("4a3410"))
    draw(c, rect(ox + 7.4 * s, oy + 10.5 * s, ox + 8.6 * s, oy + 13.5 * s), hex_rgba("4a3410"))


def icon_program(size):
    c = Canvas(size, size)
    s = size / 48.0
    draw(c, rect(1 * s, 1 * s, 47 * s, 47 * s, 9 * s), hex_rgba("1f5f9e"))
    draw(c, rect(3 * s, 3 * s, 45 * s, 24 * s, 7 * s), hex_rgba("2f77bd"))
    # A card leaning against a door lock's keyhole.
    key_card(c, 7 * s, 14 * s, 28 * s, 19 * s, hex_rgba("f4f7fb"), hex_rgba("33414f"), hex_rgba("e2b33c"))
    draw(c, circle(35 * s, 33 * s, 8.5 * s), hex_rgba("f0a020"))
    draw(c, circle(35 * s, 31.5 * s, 2.6 * s), hex_rgba("4a2a00"))
    draw(c, polygon([(33.4 * s, 32 * s), (36.6 * s, 32 * s), (37.6 * s, 38 * s), (32.4 * s, 38 * s)]),
         hex_rgba("4a2a00"))
    return c


def icon_options():
    c = Canvas(16, 16)
    teeth = hex_rgba("5a6b7d")
    for k in range(8):
        a = k * math.pi / 4
        draw(c, line(8 + 4.2 * math.cos(a), 8 + 4.2 * math.sin(a), 8 + 6.6 * math.cos(a), 8 + 6.6 * math.sin(a),
                     2.4), teeth)
    draw(c, circle(8, 8, 5.0), teeth)
    draw(c, circle(8, 8, 3.6), hex_rgba("8fa3b8"))
    draw(c, circle(8, 8, 1.8), hex_rgba("ffffff"))
    return c


def icon_password():
    c = Canvas(16, 16)
    key(c, 1.0, 0, 0, hex_rgba("d9a21b"), hex_rgba("ffffff"))
    return c


def icon_about():
    c = Canvas(16, 16)
    draw(c, circle(8, 8, 7.2), hex_rgba("2a6fbd"))
    draw(c, circle(8, 4.6, 1.3), hex_rgba("ffffff"))
    draw(c, rect(6.9, 6.7, 9.1, 12.6, 0.6), hex_rgba("ffffff"))
    return c


def icon_exit():
    c = Canvas(16, 16)
    draw(c, rect(1.5, 1, 10, 15, 0.8), hex_rgba("8b5a2b"))
    draw(c, rect(2.7, 2.2, 8.8, 13.8, 0.5), hex_rgba("b27a44"))
    draw(c, circle(7.4, 8.3, 0.8), hex_rgba("f2d16b"))
    green = hex_rgba("2e9d3f")
    draw(c, line(8, 8, 13, 8, 2.0), green)
    draw(c, polygon([(12, 4.6), (15.6, 8), (12, 11.4)]), green)
    return c


def glyph_ok():
    c = Canvas(16, 16)
    green = hex_rgba("2e9d3f")
    draw(c, line(2.5, 8.5, 6.3, 12.3, 2.4), green)
    draw(c, line(6.3, 12.3, 13.5, 3.8, 2.4), green)
    return c


def glyph_cancel():
    c = Canvas(16, 16)
    red = hex_rgba("cc3333")
    draw(c, line(3.5, 3.5, 12.5, 12.5, 2.4), red)
    draw(c, line(12.5, 3.5, 3.5, 12.5, 2.4), red)
    return c


def dialog_lock():
    c = Canvas(32, 32)
    padlock(c, 2.0, 0, 0)
    return c


def dialog_key():
    c = Canvas(48, 48)
    key_card(c, 3, 8, 40, 27, hex_rgba("e9eef5"), hex_rgba("33414f"), hex_rgba("e2b33c"))
    key(c, 1.9, 11, 21, hex_rgba("c8901a"), hex_rgba("e9eef5"))
    return c


def about_picture():
    w, h = 132, 238
    c = Canvas(w, h)
    c.gradient(hex_rgba("163a63"), hex_rgba("2a8a9a"))
    # A door with its handle set and a card held against the reader.
    draw(c, rect(22, 34, 110, 222, 3), hex_rgba("0f2b49", 150))
    draw(c, rect(26, 38, 106, 222, 2), hex_rgba("d8c3a0"))
    draw(c, rect(32, 46, 100, 118, 2), hex_rgba("c9b08a"))
    draw(c, rect(32, 128, 100, 212, 2), hex_rgba("c9b08a"))
    draw(c, rect(78, 104, 96, 160, 4), hex_rgba("3b4652"))
    draw(c, rect(81, 108, 93, 126, 2), hex_rgba("7fd0e0"))
    draw(c, circle(87, 142, 3), hex_rgba("2fd36a"))
    draw(c, rect(60, 148, 92, 154, 3), hex_rgba("aab4bf"))
    key_card(c, 10, 60, 58, 38, hex_rgba("f7f9fc"), hex_rgba("33414f"), hex_rgba("e2b33c"))
    # Waves from the card to the reader.
    for r in (8, 13, 18):
        draw(c, arc(70, 100, r, 1.6), hex_rgba("ffffff", 200))
    return c


def main():
    icon_program(48).save("quarvel.png")
    icon_program(16).save("quarvel-16.png")
    icon_options().save("action-options.png")
    icon_password().save("action-password.png")
    icon_about().save("action-about.png")
    icon_exit().save("action-exit.png")
    glyph_ok().save("glyph-ok.png")
    glyph_cancel().save("glyph-cancel.png")
    dialog_lock().save("dialog-lock.png")
    dialog_key().save("dialog-key.png")
    about_picture().save("about.png")


if __name__ == "__main__":
    main()
