#!/usr/bin/python3
"""Draws the six built-in background textures as seamless 512 x 512 tiles and writes each as a JPEG byte list that
src/pipeline/canvas.cpp embeds (src/pipeline/textures/<id>.inc). Run once after a change; the outputs are committed.

Every pattern is made of whole periods over the tile (noise filtered in the frequency domain, sines of integer wave
numbers), so opposite edges meet without a seam. The seeds are fixed: the same script writes the same bytes.
"""
import io
import pathlib
import sys

import numpy as np
from PIL import Image

N = 512
OUT = pathlib.Path(__file__).resolve().parent.parent / "src" / "pipeline" / "textures"
QUALITY = 85


def periodic_noise(rng, beta, stretch=(1.0, 1.0), low_cut=1.0):
    """Noise with a 1 / f^beta spectrum, periodic over the tile, scaled to 0..1. `stretch` squeezes the spectrum
    along (y, x), making streaks along the other axis."""
    white = rng.standard_normal((N, N))
    fy = np.fft.fftfreq(N)[:, None] * N * stretch[0]
    fx = np.fft.fftfreq(N)[None, :] * N * stretch[1]
    f = np.sqrt(fx * fx + fy * fy)
    f[0, 0] = 1.0
    spectrum = np.fft.fft2(white) / np.maximum(f, low_cut) ** beta
    spectrum[0, 0] = 0.0
    field = np.real(np.fft.ifft2(spectrum))
    field -= field.min()
    return field / field.max()


def mix(a, b, t):
    a = np.asarray(a, dtype=np.float64)
    b = np.asarray(b, dtype=np.float64)
    return a[None, None, :] * (1.0 - t[..., None]) + b[None, None, :] * t[..., None]


def grid():
    y, x = np.mgrid[0:N, 0:N].astype(np.float64)
    return x / N, y / N


def marble(seed, base, vein, mottle):
    rng = np.random.default_rng(seed)
    x, y = grid()
    turbulence = periodic_noise(rng, 1.9)
    fine = periodic_noise(rng, 1.2)
    # Veins: level lines of a slanted wave (whole periods across the tile) bent by the turbulence.
    phase = 2.0 * np.pi * (2.0 * x + 1.0 * y) + 7.0 * turbulence
    veins = np.abs(np.sin(phase)) ** 0.25
    thin = np.abs(np.sin(2.0 * np.pi * (3.0 * x - 2.0 * y) + 9.0 * fine)) ** 0.12
    t = (1.0 - veins) * 0.85 + (1.0 - thin) * 0.35
    t = np.clip(t, 0.0, 1.0)
    img = mix(base, vein, t)
    img += (fine[..., None] - 0.5) * mottle
    return img


def wood(seed, light, dark):
    rng = np.random.default_rng(seed)
    x, y = grid()
    warp = periodic_noise(rng, 2.2)
    grain = periodic_noise(rng, 1.0, stretch=(0.04, 1.0), low_cut=4.0)
    # Rings run along y: a sine of whole periods across x, bent by a slow warp, plus a fine streaky grain.
    rings = 0.5 + 0.5 * np.sin(2.0 * np.pi * 9.0 * x + 5.0 * warp)
    rings = rings**1.8
    t = np.clip(0.65 * rings + 0.55 * (grain - 0.5) + 0.2, 0.0, 1.0)
    return mix(light, dark, t)


def concrete(seed):
    rng = np.random.default_rng(seed)
    cloud = periodic_noise(rng, 1.6)
    grit = periodic_noise(rng, 0.3)
    pits = periodic_noise(rng, 0.6)
    level = 138.0 + 45.0 * (cloud - 0.5) + 26.0 * (grit - 0.5)
    level -= np.where(pits > 0.78, (pits - 0.78) * 260.0, 0.0)
    img = np.stack([level + 2.0, level, level - 3.0], axis=-1)
    return img


def linen(seed):
    rng = np.random.default_rng(seed)
    x, y = grid()
    slub_x = periodic_noise(rng, 1.0, stretch=(1.0, 0.05), low_cut=4.0)
    slub_y = periodic_noise(rng, 1.0, stretch=(0.05, 1.0), low_cut=4.0)
    threads = 96.0  # threads per tile side
    warp_threads = 0.5 + 0.5 * np.cos(2.0 * np.pi * threads * x)
    weft_threads = 0.5 + 0.5 * np.cos(2.0 * np.pi * threads * y)
    # Plain weave: warp over weft on one checker of crossings, under on the other.
    over = np.cos(np.pi * threads * x) * np.cos(np.pi * threads * y) > 0
    relief = np.where(over, warp_threads, weft_threads)
    t = 0.55 * relief + 0.25 * (slub_x - 0.5) + 0.25 * (slub_y - 0.5)
    return mix((150, 138, 118), (232, 224, 207), np.clip(t + 0.35, 0.0, 1.0))


TEXTURES = {
    "marble-white": lambda: marble(11, (238, 237, 233), (128, 128, 134), 14.0),
    "marble-dark": lambda: marble(23, (34, 34, 38), (196, 192, 186), 10.0),
    "wood-light": lambda: wood(37, (226, 190, 140), (170, 120, 72)),
    "wood-dark": lambda: wood(41, (112, 70, 42), (52, 30, 18)),
    "concrete": lambda: concrete(53),
    "fabric-linen": lambda: linen(67),
}


def jpeg_bytes(pixels):
    img = Image.fromarray(np.clip(np.rint(pixels), 0, 255).astype(np.uint8), "RGB")
    out = io.BytesIO()
    img.save(out, "JPEG", quality=QUALITY, optimize=True, subsampling=0)
    return out.getvalue()


def byte_list(data):
    lines = []
    for i in range(0, len(data), 20):
        lines.append("    " + ", ".join(f"0x{b:02x}" for b in data[i : i + 20]) + ",")
    return "\n".join(lines) + "\n"


def main():
    OUT.mkdir(parents=True, exist_ok=True)
    for name, draw in TEXTURES.items():
        data = jpeg_bytes(draw())
        (OUT / f"{name}.inc").write_text(byte_list(data))
        if "--jpeg" in sys.argv:
            (OUT / f"{name}.jpg").write_bytes(data)
        print(f"{name}: {len(data)} bytes")


if __name__ == "__main__":
    main()
