#!/usr/bin/python3
"""The reference route with Pillow, one process for all inputs, the way a Python user would script it.

  pillow_route.py OUT_DIR PHOTO...   cut each photo out on a white 2000 x 2000 canvas at 65 % fill, JPEG quality 85
  pillow_route.py --make W H SEED PATH   write a synthetic product photo (dark checked product on a light backdrop)
  pillow_route.py --make-noisy W H SEED PATH   the same kind of photo as a camera gives it: a large textured
                                               product, grain over everything, a lit backdrop

The model is stood in for as the program's stand-in does: dark pixels of the 1024 x 1024 model input are product.
"""
import os
import sys

from PIL import Image


def route(src, dst):
    im = Image.open(src)
    im.load()
    im = im.convert("RGB")
    small = im.resize((1024, 1024), Image.LANCZOS)
    mask_small = small.convert("L").point(lambda v: 255 if v < 128 else 0)
    mask = mask_small.resize(im.size, Image.LANCZOS)
    l, t, r, b = mask.point(lambda v: 255 if v > 128 else 0).getbbox()
    bw, bh = r - l, b - t
    mx, my = -(-bw * 5 // 100), -(-bh * 5 // 100)
    box = (max(0, l - mx), max(0, t - my), min(im.width, r + mx), min(im.height, b + my))
    cut, cut_mask = im.crop(box), mask.crop(box)
    s = min(0.65 * 2000 / bw, 0.65 * 2000 / bh, 4.0)
    size = (round(cut.width * s), round(cut.height * s))
    cut, cut_mask = cut.resize(size, Image.LANCZOS), cut_mask.resize(size, Image.LANCZOS)
    canvas = Image.new("RGB", (2000, 2000), (255, 255, 255))
    canvas.paste(cut, ((2000 - size[0]) // 2, (2000 - size[1]) // 2), cut_mask)
    canvas.save(dst, "JPEG", quality=85)


def make_photo(w, h, seed, path):
    import numpy as np

    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:h, 0:w]
    noise = rng.integers(-4, 5, size=(h, w), dtype=np.int16)
    cx, cy = w * (0.5 + 0.05 * ((seed % 3) - 1)), h * 0.52
    inside = ((x - cx) / (w * 0.25)) ** 2 + ((y - cy) / (h * 0.32)) ** 2 <= 1.0
    check = ((x // (w // 150) + y // (w // 150)) % 2) * 25
    back = 215 + (y * 20 // h)
    rgb = np.empty((h, w, 3), np.int16)
    for c, lift in enumerate((30, 10, 0)):
        rgb[..., c] = np.where(inside, 40 + check + lift, back - 2 * c) + noise
    Image.fromarray(np.clip(rgb, 0, 255).astype(np.uint8)).save(path, "JPEG", quality=92)


def make_noisy_photo(w, h, seed, path):
    import numpy as np

    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:h, 0:w].astype(np.float32)
    u, v = x / w, y / h
    # Backdrop: light, lit from the upper left, with a soft fold; product: a large rounded body with a grain of
    # stripes and blotches; camera grain (sigma 9) and sensor noise in every channel.
    back = 200 + 30 * (1 - u) * (1 - v) + 6 * np.sin(v * 9 + u * 3)
    cx, cy = w * (0.5 + 0.04 * ((seed % 3) - 1)), h * 0.53
    r = ((x - cx) / (w * 0.33)) ** 2 + ((y - cy) / (h * 0.40)) ** 2
    inside = r <= 1.0
    blotch = np.repeat(np.repeat(rng.normal(0, 1, (h // 40 + 1, w // 40 + 1)), 40, 0), 40, 1)[:h, :w]
    stripes = 14 * np.sin(x / w * 180 + 3 * np.sin(y / h * 11)) + 8 * blotch
    body = 62 + 28 * (1 - r) + stripes
    rgb = np.empty((h, w, 3), np.float32)
    for c, (lift, tint) in enumerate(((26, 0), (8, -4), (0, -8))):
        grain = rng.normal(0, 9, (h, w)).astype(np.float32)
        rgb[..., c] = np.where(inside, body + lift, back + tint) + grain
    Image.fromarray(np.clip(rgb, 0, 255).astype(np.uint8)).save(path, "JPEG", quality=92)


if __name__ == "__main__":
    if sys.argv[1] == "--make":
        make_photo(int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5])
    elif sys.argv[1] == "--make-noisy":
        make_noisy_photo(int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5])
    else:
        out = sys.argv[1]
        for src in sys.argv[2:]:
            route(src, os.path.join(out, os.path.splitext(os.path.basename(src))[0] + "_etsy.jpg"))
