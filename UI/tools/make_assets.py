#!/usr/bin/python3
"""Draws the page's images and converts the panel font; the outputs are committed next to the page.

Run with Debian's python3 (python3-gi with GdkPixbuf and librsvg's pixbuf loader):
    /usr/bin/python3 UI/tools/make_assets.py
Pixel textures use a fixed seed, so every run writes the same images.
"""
import os
import random
import struct
import zlib

import gi

gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf, GLib  # noqa: E402

UI = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
IMG = os.path.join(UI, "img")
FONT_SOURCE = "/usr/share/fonts/truetype/dejavu/DejaVuSansCondensed.ttf"  # Debian fonts-dejavu-extra


def save_gray(path, width, height, values, quality=90):
    """Saves a list of grey levels (0..255, row by row) as a JPEG."""
    data = bytes(v for g in values for v in (g, g, g))
    pixbuf = GdkPixbuf.Pixbuf.new_from_bytes(GLib.Bytes.new(data), GdkPixbuf.Colorspace.RGB, False, 8, width, height, width * 3)
    pixbuf.savev(path, "jpeg", ["quality"], [str(quality)])


def save_svg(path, svg):
    loader = GdkPixbuf.PixbufLoader.new_with_type("svg")
    loader.write(svg.encode("utf-8"))
    loader.close()
    loader.get_pixbuf().savev(path, "png", ["compression"], ["9"])


def noise(rng):
    width, height = 700, 450
    save_gray(os.path.join(IMG, "noise.jpg"), width, height, [rng.randint(40, 150) for _ in range(width * height)])


def stainless_steel(rng):
    width, height = 512, 320
    rows = []
    level = 170.0
    for _ in range(height):
        level = 0.8 * level + 0.2 * rng.uniform(135, 215)
        rows.append(level)
    values = []
    for y in range(height):
        streak = 0.0
        for x in range(width):
            streak = 0.93 * streak + 0.07 * rng.uniform(-40, 40)
            shade = rows[y] + streak + 25 * (1 - y / height)
            values.append(max(0, min(255, int(shade))))
    save_gray(os.path.join(IMG, "stainless_steel.jpg"), width, height, values)


def svg(width, height, body, defs=""):
    return (f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" viewBox="0 0 {width} {height}">'
            f"<defs>{defs}</defs>{body}</svg>")


def logo():
    body = ('<text x="2" y="52" font-family="DejaVu Sans" font-weight="bold" font-size="46" fill="#d8d9da" letter-spacing="3">BRISKO</text>'
            '<text x="214" y="52" font-family="DejaVu Sans" font-size="22" fill="#9a9c9e">by Veltrane</text>'
            '<rect x="2" y="62" width="387" height="3" fill="#eb1904"/>')
    save_svg(os.path.join(IMG, "logo.png"), svg(391, 71, body))


def leds():
    defs = ('<radialGradient id="bezel" cx="50%" cy="40%" r="60%"><stop offset="0" stop-color="#6a6c6e"/><stop offset="1" stop-color="#1c1d1f"/></radialGradient>'
            '<radialGradient id="dark" cx="45%" cy="35%" r="65%"><stop offset="0" stop-color="#5a1410"/><stop offset="1" stop-color="#1a0504"/></radialGradient>')
    body = ('<circle cx="75" cy="75" r="52" fill="url(#bezel)"/>'
            '<circle cx="75" cy="75" r="40" fill="#0c0c0d"/>'
            '<circle cx="75" cy="75" r="34" fill="url(#dark)"/>'
            '<ellipse cx="66" cy="62" rx="12" ry="7" fill="#ffffff" fill-opacity="0.12"/>')
    save_svg(os.path.join(IMG, "led.png"), svg(150, 150, body, defs))
    defs = ('<radialGradient id="glow" cx="50%" cy="50%" r="50%"><stop offset="0" stop-color="#ff3a20" stop-opacity="0.9"/>'
            '<stop offset="0.55" stop-color="#eb1904" stop-opacity="0.35"/><stop offset="1" stop-color="#eb1904" stop-opacity="0"/></radialGradient>'
            '<radialGradient id="lit" cx="45%" cy="40%" r="60%"><stop offset="0" stop-color="#fff2d0"/><stop offset="0.35" stop-color="#ff5030"/>'
            '<stop offset="1" stop-color="#b01000"/></radialGradient>')
    body = ('<ellipse cx="59" cy="58.5" rx="59" ry="58.5" fill="url(#glow)"/>'
            '<circle cx="59" cy="58.5" r="34" fill="url(#lit)"/>')
    save_svg(os.path.join(IMG, "led_on.png"), svg(118, 117, body, defs))


def frames():
    defs = ('<linearGradient id="plate" x1="0" y1="0" x2="0" y2="1"><stop offset="0" stop-color="#4a4c4f"/><stop offset="1" stop-color="#2a2b2d"/></linearGradient>'
            '<linearGradient id="well" x1="0" y1="0" x2="0" y2="1"><stop offset="0" stop-color="#9fa2a5"/><stop offset="1" stop-color="#c9cbcd"/></linearGradient>')
    wells = "".join(
        f'<rect x="{12 + 246 * i}" y="14" width="234" height="234" rx="4" fill="#141516"/>'
        f'<rect x="{13 + 246 * i}" y="16" width="232" height="231" rx="4" fill="url(#well)"/>'
        for i in range(3))
    body = ('<rect x="0.5" y="0.5" width="752" height="262" rx="10" fill="url(#plate)" stroke="#121314"/>'
            '<rect x="2" y="2" width="749" height="2" rx="1" fill="#ffffff" fill-opacity="0.15"/>' + wells)
    for name in ("sphere", "contour"):
        save_svg(os.path.join(IMG, f"{name}.png"), svg(753, 263, body, defs))


def button_glow():
    defs = ('<radialGradient id="g" cx="50%" cy="50%" r="50%"><stop offset="0" stop-color="#ff6a3a" stop-opacity="0.95"/>'
            '<stop offset="0.6" stop-color="#eb1904" stop-opacity="0.55"/><stop offset="1" stop-color="#eb1904" stop-opacity="0"/></radialGradient>')
    save_svg(os.path.join(IMG, "button_on.png"), svg(290, 237, '<rect width="290" height="237" rx="30" fill="url(#g)"/>', defs))


def bypass():
    defs = ('<linearGradient id="body" x1="0" y1="0" x2="1" y2="0"><stop offset="0" stop-color="#2b2c2e"/><stop offset="0.5" stop-color="#5b5d60"/>'
            '<stop offset="1" stop-color="#2b2c2e"/></linearGradient>')
    for name, lamp in (("bypass", "#3a0a06"), ("bypass_on", "#ff3a20")):
        body = ('<rect x="8" y="2" width="129" height="232" rx="14" fill="#111213"/>'
                '<rect x="12" y="6" width="121" height="224" rx="12" fill="url(#body)"/>'
                f'<rect x="52" y="26" width="41" height="12" rx="6" fill="{lamp}"/>'
                '<rect x="22" y="60" width="101" height="150" rx="8" fill="#1d1e20" fill-opacity="0.6"/>')
        save_svg(os.path.join(IMG, f"{name}.png"), svg(145, 236, body, defs))


def woff(source, target):
    """Wraps a TrueType font as WOFF 1.0, each table zlib-compressed when that makes it smaller."""
    with open(source, "rb") as f:
        sfnt = f.read()
    flavor, num_tables = struct.unpack(">IH", sfnt[:6])
    entries = []
    for i in range(num_tables):
        tag, checksum, offset, length = struct.unpack(">4sIII", sfnt[12 + 16 * i: 28 + 16 * i])
        entries.append((tag, checksum, sfnt[offset: offset + length]))
    entries.sort(key=lambda e: e[0])
    header_size = 44 + 20 * num_tables
    directory = b""
    tables = b""
    total_sfnt = 12 + 16 * num_tables
    for tag, checksum, data in entries:
        packed = zlib.compress(data, 9)
        if len(packed) >= len(data):
            packed = data
        directory += struct.pack(">4sIIII", tag, header_size + len(tables), len(packed), len(data), checksum)
        tables += packed + b"\0" * ((4 - len(packed) % 4) % 4)
        total_sfnt += (len(data) + 3) & ~3
    header = struct.pack(">4sIIHHIHHIIIII", b"wOFF", flavor, header_size + len(tables), num_tables, 0,
                         total_sfnt, 1, 0, 0, 0, 0, 0, 0)
    with open(target, "wb") as f:
        f.write(header + directory + tables)


def main():
    os.makedirs(IMG, exist_ok=True)
    rng = random.Random(20260501)
    noise(rng)
    stainless_steel(rng)
    logo()
    leds()
    frames()
    button_glow()
    bypass()
    woff(FONT_SOURCE, os.path.join(UI, "font", "coolvetica.woff"))


if __name__ == "__main__":
    main()
