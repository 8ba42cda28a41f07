#!/usr/bin/python3
"""Makes the four images the relay serves beside its landing page, once: the
results are committed under src/landing/images/ and embedded at build time.

Needs Debian's python3-pil (9.4.0). The pixels are drawn here from fixed
parameters; each file is then padded to its fixed byte length with data that
every reader skips: a private ancillary chunk in the PNG, comment segments in
the JPEGs (the ICO comes out at its length as it is).

Usage: /usr/bin/python3 scripts/make_images.py [OUT_DIR]
"""

import io
import math
import os
import struct
import sys
import zlib

from PIL import Image, ImageChops, ImageDraw, ImageFilter

SIZES = {
    "favicon.ico": 15086,
    "icon.png": 5394,
    "banner.jpg": 124379,
    "og.jpg": 56677,
}

DEEP = (63, 26, 106)     # #3f1a6a
MID = (90, 36, 173)      # #5a24ad
LIGHT = (123, 59, 210)   # #7b3bd2
GLINT = (255, 237, 255)


def mix(a, b, t):
    return tuple(int(round(x + (y - x) * t)) for x, y in zip(a, b))


def gradient(w, h):
    """The page's vertical gradient, deep at the top, light at the bottom."""
    img = Image.new("RGB", (w, h))
    px = img.load()
    for y in range(h):
        t = y / max(1, h - 1)
        c = mix(DEEP, MID, t / 0.45) if t < 0.45 else mix(MID, LIGHT, (t - 0.45) / 0.55)
        for x in range(w):
            px[x, y] = c
    return img


def silk(img, strands, amplitude, seed):
    """Soft glowing strands across the picture, as the page's background draws them."""
    w, h = img.size
    glow = Image.new("RGB", (w, h), (0, 0, 0))
    d = ImageDraw.Draw(glow)
    for k in range(strands):
        phase = seed + k * 1.7
        base = h * (0.25 + 0.5 * k / max(1, strands - 1))
        pts = []
        for x in range(0, w + 8, 8):
            y = base + amplitude * math.sin(x / w * 2 * math.pi * (1.2 + 0.3 * k) + phase)
            y += amplitude * 0.35 * math.sin(x / w * 9.0 + phase * 2)
            pts.append((x, y))
        d.line(pts, fill=mix((0, 0, 0), GLINT, 0.55), width=max(2, h // 160))
    glow = glow.filter(ImageFilter.GaussianBlur(radius=max(2, h // 90)))
    return ImageChops.screen(img, glow)


def sparkles(img, count, seed):
    w, h = img.size
    d = ImageDraw.Draw(img)
    x = seed
    for _ in range(count):
        # A small linear congruential sequence keeps the script free of randomness.
        x = (1103515245 * x + 12345) % (1 << 31)
        px = x % w
        x = (1103515245 * x + 12345) % (1 << 31)
        py = x % h
        r = 1 + x % 3
        d.ellipse((px - r, py - r, px + r, py + r), fill=GLINT)
    return img


def mark(img, cx, cy, r):
    """The relay's mark: a light ring with a relay's three spokes."""
    d = ImageDraw.Draw(img)
    width = max(2, int(r * 0.16))
    d.ellipse((cx - r, cy - r, cx + r, cy + r), outline=GLINT, width=width)
    for k in range(3):
        a = -math.pi / 2 + k * 2 * math.pi / 3
        d.line((cx, cy, cx + 0.62 * r * math.cos(a), cy + 0.62 * r * math.sin(a)), fill=GLINT, width=width)
    d.ellipse((cx - width, cy - width, cx + width, cy + width), fill=GLINT)
    return img


def icon(size):
    img = gradient(size, size)
    return mark(img, size / 2, size / 2, size * 0.34)


def ico_bytes(sizes):
    """An ICO of 32-bit bitmaps (no PNG entries), largest first."""
    entries = []
    for s in sizes:
        rgba = icon(s).convert("RGBA")
        px = rgba.load()
        xor = bytearray()
        for y in range(s - 1, -1, -1):  # bottom-up rows
            for x in range(s):
                r, g, b, a = px[x, y]
                xor += bytes((b, g, r, a))
        row = ((s + 31) // 32) * 4
        and_mask = bytes(row * s)  # every pixel opaque
        header = struct.pack("<IiiHHIIiiII", 40, s, 2 * s, 1, 32, 0, len(xor) + len(and_mask), 0, 0, 0, 0)
        entries.append((s, header + bytes(xor) + and_mask))
    out = bytearray(struct.pack("<HHH", 0, 1, len(entries)))
    offset = 6 + 16 * len(entries)
    for s, data in entries:
        out += struct.pack("<BBBBHHII", s % 256, s % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    for _, data in entries:
        out += data
    return bytes(out)


def png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def pad_png(data, size):
    """Inserts a private ancillary chunk ("kvPd") before IEND to reach `size`."""
    gap = size - len(data) - 12
    if gap < 0:
        raise SystemExit(f"the PNG is {len(data)} bytes, more than {size}")
    iend = data.rindex(b"IEND") - 4
    return data[:iend] + png_chunk(b"kvPd", bytes(gap)) + data[iend:]


def pad_jpeg(data, size):
    """Inserts comment segments after the JFIF APP0 segment to reach `size`."""
    gap = size - len(data)
    assert data[:4] == b"\xff\xd8\xff\xe0"
    app0_end = 4 + struct.unpack(">H", data[4:6])[0]
    segments = bytearray()
    while gap > 0:
        if gap < 4:
            raise SystemExit(f"a gap of {gap} bytes can't hold a comment segment")
        body = min(gap - 4, 65533)
        if 0 < gap - 4 - body < 4:  # leave room for one more whole segment
            body -= 4
        segments += b"\xff\xfe" + struct.pack(">H", body + 2) + b" " * body
        gap -= body + 4
    return data[:app0_end] + bytes(segments) + data[app0_end:]


def jpeg_under(img, size):
    """The highest quality whose baseline JPEG leaves room for a comment segment."""
    for q in range(95, 20, -1):
        buf = io.BytesIO()
        img.save(buf, "JPEG", quality=q, optimize=False, progressive=False, subsampling=2)
        data = buf.getvalue()
        if len(data) + 4 <= size:
            return data
    raise SystemExit("no quality fits")


def card(w, h, seed):
    img = gradient(w, h)
    img = silk(img, 4, h * 0.12, seed)
    img = sparkles(img, 140, seed * 7919 + 17)
    return mark(img, w / 2, h / 2, h * 0.18)


def main():
    out_dir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "src", "landing",
                                                                "images")
    os.makedirs(out_dir, exist_ok=True)
    files = {}
    files["favicon.ico"] = ico_bytes([48, 32, 16])
    buf = io.BytesIO()
    icon(180).save(buf, "PNG", optimize=True)
    files["icon.png"] = pad_png(buf.getvalue(), SIZES["icon.png"])
    files["banner.jpg"] = pad_jpeg(jpeg_under(card(1200, 800, 3), SIZES["banner.jpg"]), SIZES["banner.jpg"])
    files["og.jpg"] = pad_jpeg(jpeg_under(card(1200, 630, 5), SIZES["og.jpg"]), SIZES["og.jpg"])
    for name, data in files.items():
        if len(data) != SIZES[name]:
            raise SystemExit(f"{name} came out at {len(data)} bytes, not {SIZES[name]}")
        with open(os.path.join(out_dir, name), "wb") as f:
            f.write(data)
        print(f"{name}: {len(data)} bytes")


if __name__ == "__main__":
    main()
