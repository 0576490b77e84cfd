#!/usr/bin/env python3
"""Digests of the WebP writer's output over many pictures and settings, for checking that a speed
change leaves every byte as it was: lossy RGB and RGBA at several qualities and methods, the
lossless road, and the ALPH payload of eight kinds of alpha (soft, two-valued, few levels, noise,
gradient, sparse, constant, wave), sizes from 1 x 1 to 640 x 480, and larger alpha planes. It
drives the bench binaries webp_encode and webp_lossless (about 1,260 encodes, half a minute).

Build first:  cmake --build build/tests --target webp_encode webp_lossless
Run:          python3 bench/webp_hashes.py build/tests/bench digests.txt   (then diff two runs)
"""
import hashlib
import os
import subprocess
import sys
import tempfile

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from webp_decode import graphic, photo, write_ppm  # noqa: E402
from webp_lossless import soft_alpha, write_pam  # noqa: E402

RNG = np.random.default_rng(7)
SIZES = [(1, 1), (2, 3), (3, 1), (1, 7), (17, 5), (33, 33), (63, 65), (130, 97), (257, 129), (640, 480)]
ALPHAS = ("soft", "binary", "levels", "noise", "grad", "few", "const", "wave")


def rgb_of(kind, w, h):
    if kind == "photo":
        return photo(max(w, 8), max(h, 8))[:h, :w]
    if kind == "graphic":
        return graphic(max(w, 16), max(h, 16))[:h, :w]
    return RNG.integers(0, 256, (h, w, 3), dtype=np.uint8)


def alpha_of(kind, w, h):
    y, x = np.mgrid[0:h, 0:w]
    planes = {
        "soft": lambda: soft_alpha(w, h),
        "binary": lambda: np.where((x * 7 + y * 3) % 23 < 11, 0, 255),
        "levels": lambda: ((x // 3 + y // 5) % 5) * 60,
        "noise": lambda: RNG.integers(0, 256, (h, w)),
        "grad": lambda: (x * 255) // max(w - 1, 1),
        "few": lambda: np.where(RNG.random((h, w)) < 0.02, RNG.integers(0, 255, (h, w)), 255),
        "const": lambda: np.full((h, w), 77),
        "wave": lambda: 128 + 100 * np.sin(x / 7.0) * np.cos(y / 11.0),
    }
    return planes[kind]().astype(np.uint8)


def main():
    bindir, out_path = sys.argv[1], sys.argv[2]
    lines = []
    with tempfile.TemporaryDirectory() as tmp:
        ppm, pam, out = (os.path.join(tmp, f) for f in ("in.ppm", "in.pam", "out.bin"))

        def digest(*args):
            subprocess.run([os.path.join(bindir, args[0]), *args[1:]], capture_output=True, check=True)
            with open(out, "rb") as f:
                return hashlib.md5(f.read()).hexdigest()

        def lossy(src, q, m):
            return digest("webp_encode", src, out, str(q), str(m), "1")

        for w, h in SIZES:
            for ck in ("photo", "graphic", "noise"):
                rgb = rgb_of(ck, w, h)
                write_ppm(ppm, rgb)
                for q, m in ((80, 4), (0, 0), (50, 2), (100, 6), (75, 5), (30, 3), (90, 1)):
                    lines.append(f"rgb {w}x{h} {ck} q{q} m{m} {lossy(ppm, q, m)}")
                lines.append(f"ll-rgb {w}x{h} {ck} {digest('webp_lossless', 'lossless', ppm, '1', out)}")
                for ak in ALPHAS:
                    write_pam(pam, np.concatenate([rgb, alpha_of(ak, w, h)[..., None]], axis=-1))
                    lines.append(f"alpha {w}x{h} {ck} {ak} {digest('webp_lossless', 'alpha', pam, '1', out)}")
                    if ck == "photo" or w * h < 5000:
                        lines.append(f"ll-rgba {w}x{h} {ck} {ak} {digest('webp_lossless', 'lossless', pam, '1', out)}")
                        for q, m in ((80, 4), (20, 0), (100, 6)):
                            lines.append(f"rgba {w}x{h} {ck} {ak} q{q} m{m} {lossy(pam, q, m)}")
        for w, h in ((1000, 700), (1999, 1001)):
            rgb = photo(w, h)
            for ak in ("soft", "binary", "levels", "wave", "few"):
                write_pam(pam, np.concatenate([rgb, alpha_of(ak, w, h)[..., None]], axis=-1))
                lines.append(f"alpha {w}x{h} photo {ak} {digest('webp_lossless', 'alpha', pam, '1', out)}")
            write_ppm(ppm, graphic(w, h))
            lines.append(f"ll-rgb {w}x{h} graphic {digest('webp_lossless', 'lossless', ppm, '1', out)}")
    with open(out_path, "w") as f:
        f.write("\n".join(lines) + "\n")
    print(len(lines), "encodes")


if __name__ == "__main__":
    main()
