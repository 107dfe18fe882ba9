#!/usr/bin/python3
"""Draw Ulvenor's icons and logo into this folder.

Run with Debian's python3-pil (Pillow 9.4):  /usr/bin/python3 make_images.py

The generated images are committed, so the build never runs this script.
Everything is drawn at SS times the final size and scaled down with
Lanczos, which gives anti-aliased edges without any hand tuning.

app.ico is written by hand rather than with Pillow's ICO saver, because
Pillow stores PNG entries and we want plain BMP entries that every
Windows version and Qt's ICO plugin read: 16, 32 and 48 px at 4, 8 and
32 bits per pixel, plus 128 px at 32 bits per pixel.
"""

import math
import os
import struct
import sys

from PIL import Image, ImageDraw, ImageFont

HERE = os.path.dirname(os.path.abspath(__file__))
SS = 8  # supersampling factor
FONT_PATH = "/usr/share/fonts/truetype/liberation/LiberationSans-Bold.ttf"

# One palette for every image.
WHITE = (255, 255, 255)
PAPER_SHADE = (236, 239, 241)
ORANGE = (251, 140, 0)
ORANGE_DARK = (230, 108, 0)
BLUE = (30, 136, 229)
BLUE_DARK = (21, 101, 192)
BLUE_PALE = (227, 242, 253)
BLUE_LINE = (144, 202, 249)
GREEN = (67, 160, 71)
RED = (229, 57, 53)
YELLOW = (255, 202, 40)
YELLOW_BACK = (249, 168, 37)
YELLOW_EDGE = (214, 138, 0)
YELLOW_LIGHT = (255, 224, 130)
SLATE = (55, 71, 79)
SLATE_MID = (84, 110, 122)
GREY = (144, 164, 174)
GREY_LIGHT = (207, 216, 220)
WOOD = (255, 224, 178)


def rgba(colour):
    """(r, g, b) is opaque; ((r, g, b), alpha) is translucent; None is None."""
    if colour is None:
        return None
    if isinstance(colour[0], tuple):
        return tuple(colour[0]) + (colour[1],)
    return tuple(colour) + (255,)


class Canvas:
    """A supersampled RGBA drawing surface addressed in design units.

    `grid` design units span the final width, so a drawing can be laid out
    once on a fixed grid and rendered at several pixel sizes.
    """

    def __init__(self, width, height=None, grid=None):
        height = height or width
        self.width, self.height = width, height
        self.grid = grid or width
        self.k = width * SS / self.grid  # canvas pixels per design unit
        self.img = Image.new("RGBA", (width * SS, height * SS), (0, 0, 0, 0))

    # -- helpers -----------------------------------------------------------
    def unit(self):
        """Design units per final pixel."""
        return self.grid / self.width

    def _p(self, pts):
        return [(x * self.k, y * self.k) for x, y in pts]

    def _box(self, box):
        x0, y0, x1, y1 = box
        return [x0 * self.k, y0 * self.k, x1 * self.k - 1, y1 * self.k - 1]

    def _layer(self, paint):
        layer = Image.new("RGBA", self.img.size, (0, 0, 0, 0))
        paint(ImageDraw.Draw(layer))
        self.img.alpha_composite(layer)

    # -- primitives (coordinates in design units) --------------------------
    def rect(self, box, fill, radius=0, outline=None, width=0):
        def paint(d):
            d.rounded_rectangle(self._box(box), radius=radius * self.k,
                                fill=rgba(fill),
                                outline=rgba(outline),
                                width=round(width * self.k))
        self._layer(paint)

    def ellipse(self, box, fill=None, outline=None, width=0):
        def paint(d):
            d.ellipse(self._box(box), fill=rgba(fill),
                      outline=rgba(outline),
                      width=round(width * self.k))
        self._layer(paint)

    def circle(self, cx, cy, r, **kw):
        self.ellipse((cx - r, cy - r, cx + r, cy + r), **kw)

    def polygon(self, pts, fill, outline=None, width=0):
        """Filled polygon; `outline` is drawn inside the edge, `width` thick."""
        def paint(d):
            if outline:
                d.polygon(self._p(pts), fill=rgba(outline))
                d.polygon(self._p(inset(pts, width)), fill=rgba(fill))
            else:
                d.polygon(self._p(pts), fill=rgba(fill))
        self._layer(paint)

    def stroke(self, pts, fill, width, caps=True):
        """Polyline of the given width with round joins (and round caps).

        Built from one quad per segment and a disc per vertex: Pillow's own
        wide lines fray when the segments are much shorter than the width."""
        r = width * self.k / 2
        col = rgba(fill)
        cp = self._p(pts)

        def paint(d):
            for (x0, y0), (x1, y1) in zip(cp, cp[1:]):
                length = math.hypot(x1 - x0, y1 - y0)
                if length == 0:
                    continue
                ox, oy = -(y1 - y0) / length * r, (x1 - x0) / length * r
                d.polygon([(x0 + ox, y0 + oy), (x1 + ox, y1 + oy),
                           (x1 - ox, y1 - oy), (x0 - ox, y0 - oy)], fill=col)
            joints = cp if caps else cp[1:-1]
            for x, y in joints:
                d.ellipse([x - r, y - r, x + r, y + r], fill=col)
        self._layer(paint)

    def text(self, s, left, top, cap_height, fill, font_path=FONT_PATH,
             centre_x=None, centre_y=None, snap=True):
        """Draw `s` so that its ink box starts at (left, top), or is centred
        on centre_x / centre_y.  `cap_height` is the height of a capital H.
        With snap the ink box edges fall on whole final pixels, which keeps
        small labels sharp."""
        probe = ImageFont.truetype(font_path, 1000)
        hb = probe.getbbox("H")
        size = cap_height * self.k * 1000 / (hb[3] - hb[1])
        font = ImageFont.truetype(font_path, max(1, round(size)))
        x0, y0, x1, y1 = font.getbbox(s)
        w, h = (x1 - x0) / self.k, (y1 - y0) / self.k  # in design units
        if centre_x is not None:
            left = centre_x - w / 2
        if centre_y is not None:
            top = centre_y - h / 2
        if snap:
            u = self.unit()
            left = round(left / u) * u
            top = round(top / u) * u

        def paint(d):
            d.text((left * self.k - x0, top * self.k - y0), s, font=font,
                   fill=rgba(fill))
        self._layer(paint)

    def result(self):
        return self.img.resize((self.width, self.height), Image.LANCZOS)


def inset(pts, d):
    """Move every edge of a simple polygon inwards by d (mitred corners)."""
    n = len(pts)
    area = sum(pts[i][0] * pts[(i + 1) % n][1] - pts[(i + 1) % n][0] * pts[i][1]
               for i in range(n))
    sign = 1 if area > 0 else -1
    lines = []
    for i in range(n):
        (x0, y0), (x1, y1) = pts[i], pts[(i + 1) % n]
        ex, ey = x1 - x0, y1 - y0
        length = math.hypot(ex, ey)
        nx, ny = -ey / length * sign, ex / length * sign  # inward normal
        lines.append(((x0 + nx * d, y0 + ny * d), (ex, ey)))
    out = []
    for i in range(n):
        (p, r), (q, s) = lines[i - 1], lines[i]
        cross = r[0] * s[1] - r[1] * s[0]
        if abs(cross) < 1e-9:
            out.append(q)
            continue
        t = ((q[0] - p[0]) * s[1] - (q[1] - p[1]) * s[0]) / cross
        out.append((p[0] + t * r[0], p[1] + t * r[1]))
    return out


# ---------------------------------------------------------------------------
# Motifs
# ---------------------------------------------------------------------------

def draw_app(size):
    """Orange rounded square, a pen drawing a white wavy line.

    Laid out on a 128 unit grid.  At 16 px the wave has fewer turns and the
    lines are heavier so that the picture survives the small size."""
    c = Canvas(size, grid=128)
    small = size < 32
    c.rect((8, 8, 120, 120), ORANGE, radius=26)

    # The wave ends where the pen's tip touches the paper.
    tip = (70.0, 84.0) if not small else (72.0, 82.0)
    start = 18.0
    turns = 1.5 if not small else 1.0
    amp = 12.0 if not small else 15.0
    wave_w = 9.0 if not small else 15.0
    pts = []
    for i in range(121):
        t = i / 120
        pts.append((start + (tip[0] - start) * t,
                    tip[1] - amp * math.sin(2 * math.pi * turns * t)))
    c.stroke(pts, WHITE, wave_w)

    # Pen, laid out along its own axis: a from the tip, b across it.
    ang = math.radians(50)
    dx, dy = math.cos(ang), -math.sin(ang)   # along the pen, towards its end
    nx, ny = -dy, dx                          # across the pen

    def P(a, b, shift=(0.0, 0.0)):
        return (tip[0] + a * dx + b * nx + shift[0],
                tip[1] + a * dy + b * ny + shift[1])

    length = 60.0
    half = 11.0 if not small else 10.5
    cone = 21.0 if not small else 22.0
    lead = 8.0
    cap = 12.0 if not small else 10.0

    if not small:
        # a flat shadow lifts the pen off the square
        sh = (2.0, 5.0)
        c.polygon([P(2, 0, sh), P(cone, -half, sh), P(length, -half, sh),
                   P(length, half, sh), P(cone, half, sh)], ORANGE_DARK)

    c.polygon([P(0, 0), P(cone, -half), P(cone, half)], WOOD if not small else SLATE_MID)
    c.polygon([P(0, 0), P(lead, -half * lead / cone), P(lead, half * lead / cone)], SLATE)
    c.polygon([P(cone, -half), P(length - cap, -half), P(length - cap, half),
               P(cone, half)], SLATE)
    if not small:
        # a lighter stripe gives the barrel some roundness
        c.polygon([P(cone, -half), P(length - cap, -half),
                   P(length - cap, -half * 0.3), P(cone, -half * 0.3)], SLATE_MID)
    c.polygon([P(length - cap, -half), P(length, -half), P(length, half),
               P(length - cap, half)], GREY_LIGHT)
    return c.result()


# Flat colours of the window icon: indexed ICO entries keep them exactly.
APP_COLOURS = [ORANGE, ORANGE_DARK, WHITE, SLATE, SLATE_MID, GREY_LIGHT, WOOD]


def draw_disc_symbol(symbol):
    c = Canvas(32)
    c.circle(16, 16, 15, fill=BLUE_DARK)
    c.circle(16, 16, 14, fill=BLUE)
    c.text(symbol, 0, 0, 17, WHITE, centre_x=16, centre_y=16)
    return c.result()


def draw_folder():
    c = Canvas(64)
    # back panel with its tab
    back = [(4, 12), (6, 9), (23, 9), (27, 13), (52, 13), (54, 15), (54, 55), (4, 55)]
    c.polygon(back, YELLOW_BACK, outline=YELLOW_EDGE, width=1)
    # a sheet of paper standing in the folder
    c.rect((11, 17, 49, 44), WHITE, outline=GREY_LIGHT, width=1)
    c.rect((16, 21, 44, 23), GREY_LIGHT)
    c.rect((16, 25, 38, 27), GREY_LIGHT)
    # front flap, swung open towards the viewer
    front = [(14, 28), (61, 28), (53, 56), (3, 56)]
    c.polygon(front, YELLOW, outline=YELLOW_EDGE, width=1)
    c.polygon([(15, 29), (59.7, 29), (59.1, 31), (14.4, 31)], YELLOW_LIGHT)
    return c.result()


def draw_save():
    c = Canvas(32)
    body = [(3, 5), (5, 3), (25, 3), (29, 7), (29, 27), (27, 29), (5, 29), (3, 27)]
    c.polygon(body, BLUE, outline=BLUE_DARK, width=1)
    # metal shutter with its window
    c.rect((9, 4, 23, 13), GREY_LIGHT, radius=0.5)
    c.rect((18, 6, 21, 11), SLATE, radius=0.5)
    # paper label
    c.rect((7, 17, 25, 29), WHITE, radius=1.5)
    c.rect((9, 20, 23, 21), BLUE_LINE)
    c.rect((9, 23, 23, 24), BLUE_LINE)
    c.rect((9, 26, 19, 27), BLUE_LINE)
    return c.result()


def draw_zoom(plus):
    c = Canvas(32)
    cx = cy = 13.5
    # handle first, so the ring covers its inner end
    c.stroke([(20, 20), (27.5, 27.5)], SLATE, 5)
    c.circle(cx, cy, 11, fill=SLATE)
    c.circle(cx, cy, 8.5, fill=BLUE_PALE)
    colour = GREEN if plus else RED
    c.rect((9, 12, 18, 15), colour)
    if plus:
        c.rect((12, 9, 15, 18), colour)
    return c.result()


def draw_page(label, band, content):
    c = Canvas(48)
    page = [(8, 3), (31, 3), (40, 12), (40, 45), (8, 45)]
    c.polygon(page, WHITE, outline=GREY, width=1)
    fold = [(31, 3), (40, 12), (31, 12)]
    c.polygon(fold, PAPER_SHADE, outline=GREY, width=1)
    content(c)
    c.rect((4, 27, 36, 39), band, radius=2)
    c.text(label, 0, 29, 8, WHITE, centre_x=20)
    return c.result()


def page_lines(colour):
    def content(c):
        for y, x1 in ((8, 27), (12, 27), (16, 35), (20, 35)):
            c.rect((13, y, x1, y + 2), colour)
        c.rect((13, 41, 30, 43), colour)
    return content


def page_globe(c):
    cx, cy, r = 21.5, 15.5, 9.5
    c.circle(cx, cy, r, fill=BLUE_DARK)
    c.circle(cx, cy, r - 1, fill=BLUE)
    line = (BLUE_PALE, 230)
    w = 1.0
    c.ellipse((cx - 4, cy - r + 1, cx + 4, cy + r - 1), outline=line, width=w)
    c.rect((cx - w / 2, cy - r + 1, cx + w / 2, cy + r - 1), line)
    c.rect((cx - r + 1, cy - w / 2, cx + r - 1, cy + w / 2), line)
    for dy in (-4.5, 4.5):
        half = math.sqrt((r - 1) ** 2 - dy ** 2) - 0.5
        c.rect((cx - half, cy + dy - w / 2, cx + half, cy + dy + w / 2), line)
    c.rect((13, 41, 30, 43), GREY_LIGHT)


# ---------------------------------------------------------------------------
# ICO writer (BMP entries)
# ---------------------------------------------------------------------------

def _distance(p, q):
    # weight green most and blue least, roughly as the eye does
    return (3 * (p[0] - q[0]) ** 2 + 4 * (p[1] - q[1]) ** 2
            + 2 * (p[2] - q[2]) ** 2)


def _palette_for(img, count, seeds):
    """Palette for an indexed entry.

    Starts from the drawing's flat colours (seeds), then keeps adding the
    colour that the palette so far represents worst, weighted by how many
    pixels have it; edge blends get the remaining slots.  The last used
    slot is black, which transparent pixels use so that the XOR/AND pair
    leaves the screen untouched.  Returns (colours, used, black)."""
    counts = {}
    for p in img.getdata():
        if p[3] >= 128:
            counts[p[:3]] = counts.get(p[:3], 0) + 1
    budget = count - 1
    colours = [tuple(s) for s in seeds if tuple(s) in counts][:budget]
    if not colours:
        colours = [max(counts, key=counts.get)]
    err = {c: min(_distance(c, p) for p in colours) for c in counts}
    while len(colours) < budget:
        worst = max(counts, key=lambda c: (err[c] * counts[c], c))
        if err[worst] == 0:
            break
        colours.append(worst)
        for c in counts:
            d = _distance(c, worst)
            if d < err[c]:
                err[c] = d
    black = len(colours)
    colours = colours + [(0, 0, 0)] * (count - black)
    return colours, black + 1, black


def _nearest(colours, used):
    cache = {}

    def find(rgb):
        if rgb not in cache:
            cache[rgb] = min(range(used), key=lambda i: _distance(rgb, colours[i]))
        return cache[rgb]
    return find


def _row_pad(data):
    return data + b"\0" * (-len(data) % 4)


def ico_image(img, bpp, seeds=()):
    """One icon entry: BITMAPINFOHEADER, palette, XOR bitmap, AND mask."""
    w, h = img.size
    px = list(img.getdata())
    rows = [px[y * w:(y + 1) * w] for y in range(h)][::-1]  # bottom-up

    palette = b""
    if bpp == 32:
        xor = b"".join(
            _row_pad(b"".join(bytes((b, g, r, a)) if a else b"\0\0\0\0"
                              for r, g, b, a in row))
            for row in rows)
    else:
        count = 1 << bpp
        colours, used, black = _palette_for(img, count, seeds)
        find = _nearest(colours, used)
        palette = b"".join(bytes((b, g, r, 0)) for r, g, b in colours)
        xor = b""
        for row in rows:
            idx = [find(p[:3]) if p[3] >= 128 else black for p in row]
            if bpp == 8:
                xor += _row_pad(bytes(idx))
            else:
                idx += [0] * (len(idx) % 2)
                xor += _row_pad(bytes((idx[i] << 4) | idx[i + 1]
                                      for i in range(0, len(idx), 2)))

    mask = b""
    for row in rows:
        bits = bytearray((w + 7) // 8)
        for x, p in enumerate(row):
            if p[3] < 128:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += _row_pad(bytes(bits))

    header = struct.pack("<IiiHHIIiiII", 40, w, 2 * h, 1, bpp, 0,
                         len(xor) + len(mask), 0, 0, 0, 0)
    return header + palette + xor + mask


def write_ico(path, entries, seeds=()):
    """entries: list of (image, bpp); seeds: colours indexed entries keep."""
    blobs = [ico_image(img, bpp, seeds) for img, bpp in entries]
    out = struct.pack("<HHH", 0, 1, len(entries))
    offset = 6 + 16 * len(entries)
    for (img, bpp), blob in zip(entries, blobs):
        w, h = img.size
        out += struct.pack("<BBBBHHII", w % 256, h % 256,
                           16 if bpp == 4 else 0, 0, 1, bpp, len(blob), offset)
        offset += len(blob)
    out += b"".join(blobs)
    with open(path, "wb") as f:
        f.write(out)


# ---------------------------------------------------------------------------

def save_png(img, name):
    assert img.mode == "RGBA"
    img.save(os.path.join(HERE, name), "PNG", optimize=True)


def main():
    if not os.path.exists(FONT_PATH):
        sys.exit("missing font %s (Debian package fonts-liberation)" % FONT_PATH)

    apps = {s: draw_app(s) for s in (16, 32, 48, 128)}
    entries = [(apps[s], bpp) for s in (16, 32, 48) for bpp in (4, 8, 32)]
    entries.append((apps[128], 32))
    write_ico(os.path.join(HERE, "app.ico"), entries, APP_COLOURS)
    save_png(apps[128], "Logo_about.png")

    save_png(draw_folder(), "folder.png")
    save_png(draw_disc_symbol("?"), "help.png")
    save_png(draw_disc_symbol("i"), "about.png")
    save_png(draw_save(), "Save.png")
    save_png(draw_zoom(True), "zoom_in.png")
    save_png(draw_zoom(False), "zoom_out.png")
    save_png(draw_page("TXT", SLATE_MID, page_lines(GREY_LIGHT)), "file_txt.png")
    save_png(draw_page("XML", GREEN, page_globe), "file_xml.png")
    save_png(draw_page("DOC", BLUE, page_lines(BLUE_LINE)), "file_doc.png")


if __name__ == "__main__":
    main()
