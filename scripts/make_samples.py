#!/usr/bin/env python3
"""Draws the small sample product photos in samples/ (run once; the outputs are committed)."""
import math
import pathlib
import random

from PIL import Image, ImageDraw, ImageFilter

OUT = pathlib.Path(__file__).resolve().parent.parent / "samples"


def backdrop(w, h, top, bottom):
    img = Image.new("RGB", (w, h))
    px = img.load()
    for y in range(h):
        t = y / (h - 1)
        c = tuple(int(top[i] * (1 - t) + bottom[i] * t) for i in range(3))
        for x in range(w):
            px[x, y] = c
    return img


def shade(draw, box, base, steps=24):
    x0, y0, x1, y1 = box
    for i in range(steps):
        t = i / steps
        f = 0.55 + 0.6 * math.sin(math.pi * (0.15 + 0.7 * t))
        c = tuple(max(0, min(255, int(v * f))) for v in base)
        xa = x0 + (x1 - x0) * i / steps
        xb = x0 + (x1 - x0) * (i + 1) / steps
        draw.rectangle([xa, y0, xb, y1], fill=c)


def mug():
    img = backdrop(800, 600, (236, 234, 230), (214, 211, 205))
    d = ImageDraw.Draw(img)
    d.ellipse([270, 455, 530, 495], fill=(190, 186, 180))
    shade(d, (300, 180, 500, 470), (178, 40, 44))
    d.ellipse([300, 160, 500, 200], fill=(120, 26, 30))
    d.ellipse([310, 166, 490, 194], fill=(60, 30, 20))
    d.ellipse([300, 450, 500, 490], fill=(150, 34, 38))
    d.arc([460, 240, 580, 390], -80, 80, fill=(160, 36, 40), width=22)
    return img.filter(ImageFilter.GaussianBlur(0.8))


def bottle():
    img = backdrop(600, 800, (246, 246, 244), (228, 226, 222))
    d = ImageDraw.Draw(img)
    d.ellipse([200, 700, 400, 740], fill=(205, 203, 198))
    shade(d, (220, 300, 380, 720), (40, 110, 70))
    d.polygon([(220, 300), (270, 220), (330, 220), (380, 300)], fill=(36, 98, 62))
    shade(d, (270, 140, 330, 225), (34, 92, 58))
    d.rectangle([265, 110, 335, 145], fill=(200, 170, 60))
    d.rectangle([232, 420, 368, 560], fill=(238, 232, 214))
    d.text((262, 480), "OLIVE", fill=(60, 60, 40))
    return img.filter(ImageFilter.GaussianBlur(0.7))


def shoe():
    img = backdrop(900, 600, (230, 232, 236), (205, 208, 214))
    d = ImageDraw.Draw(img)
    d.ellipse([150, 430, 760, 480], fill=(185, 188, 194))
    d.polygon([(170, 440), (180, 330), (300, 300), (420, 230), (520, 240), (560, 330), (740, 380), (750, 440)],
              fill=(32, 64, 140))
    d.polygon([(170, 440), (750, 440), (745, 465), (175, 465)], fill=(245, 245, 245))
    for i in range(5):
        x = 330 + i * 36
        d.line([(x, 280 - i * 8), (x + 40, 300 - i * 8)], fill=(240, 240, 240), width=5)
    rnd = random.Random(7)
    for _ in range(400):
        x, y = rnd.randint(200, 720), rnd.randint(320, 430)
        if img.getpixel((x, y))[2] > 120:
            img.putpixel((x, y), (42, 76, 156))
    return img.filter(ImageFilter.GaussianBlur(0.6))


def main():
    OUT.mkdir(exist_ok=True)
    mug().save(OUT / "mug.jpg", quality=88)
    bottle().save(OUT / "bottle.png", optimize=True)
    shoe().save(OUT / "sneaker.webp", quality=85)


if __name__ == "__main__":
    main()
