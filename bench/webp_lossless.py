#!/usr/bin/env python3
"""WebP lossless encoding of the codec library beside Debian's cwebp (single thread):

- the lossless road on 2000 x 2000 photo and graphic images (those of webp_decode.py) and the photo
  with a soft-edged alpha (RGBA), next to cwebp -lossless -q 80 -m 4: time and file size;
- the ALPH payload of a 4000 x 3000 RGBA photo with soft-edged alpha, next to the ALPH chunk of
  cwebp -q 80 -m 4 -alpha_filter none (its size read with webpinfo; cwebp's time is that of the
  whole lossy encode, alpha included).

cwebp's own encode timer (-v) is read, so neither side counts file input or output.

Build first:  cmake -S . -B build/tests -DZARVEL_BENCH=ON && cmake --build build/tests --target webp_lossless
Run:          python3 bench/webp_lossless.py build/tests/bench/webp_lossless
"""
import os
import re
import subprocess
import sys
import tempfile

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from webp_decode import graphic, photo, write_ppm  # noqa: E402


def soft_alpha(w, h):
    y, x = np.mgrid[0:h, 0:w]
    d = np.hypot(x - w / 2, y - h / 2) / (min(w, h) / 2)
    return np.clip((1.1 - d) * 400, 0, 255).astype(np.uint8)


def write_pam(path, rgba):
    h, w, _ = rgba.shape
    with open(path, "wb") as f:
        f.write(b"P7\nWIDTH %d\nHEIGHT %d\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n" % (w, h))
        f.write(rgba.tobytes())


def cwebp(src, dst, opts, repeats):
    best = 1e30
    for _ in range(repeats):
        out = subprocess.run(["cwebp", "-v", *opts, src, "-o", dst], capture_output=True, text=True, check=True)
        m = re.search(r"Time to encode picture: ([0-9.]+)s", out.stderr + out.stdout)
        best = min(best, float(m.group(1)) * 1e3)
    return best


def alph_size(path):
    out = subprocess.run(["webpinfo", path], capture_output=True, text=True, check=True).stdout
    m = re.search(r"Chunk ALPH at offset +\d+, length +(\d+)", out)
    return int(m.group(1)) - 8 if m else 0  # the length includes the chunk header


def ours(exe, mode, path, repeats):
    ms, size = subprocess.run([exe, mode, path, str(repeats)], capture_output=True, text=True,
                              check=True).stdout.split()
    return float(ms), int(size)


def main():
    exe = sys.argv[1] if len(sys.argv) > 1 else "build/tests/bench/webp_lossless"
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    print("load average:", os.getloadavg())
    with tempfile.TemporaryDirectory() as tmp:
        photo_alpha = np.concatenate([photo(2000, 2000), soft_alpha(2000, 2000)[..., None]], axis=-1)
        for name, img in (("photo", photo(2000, 2000)), ("graphic", graphic(2000, 2000)), ("rgba", photo_alpha)):
            rgba = img.shape[2] == 4
            src, dst = os.path.join(tmp, name + (".pam" if rgba else ".ppm")), os.path.join(tmp, name + ".webp")
            (write_pam if rgba else write_ppm)(src, img)
            t_ours, s_ours = ours(exe, "lossless", src, repeats)
            t_ref = cwebp(src, dst, ["-lossless", "-q", "80", "-m", "4"], repeats)
            s_ref = os.path.getsize(dst)
            print(f"{name:8s} 2000x2000 lossless: ours {t_ours:8.1f} ms {s_ours:9d} bytes, "
                  f"cwebp {t_ref:8.1f} ms {s_ref:9d} bytes; time ours / cwebp {t_ours / t_ref:5.2f}, "
                  f"size ours / cwebp {s_ours / s_ref:5.3f}")
        rgba = np.concatenate([photo(4000, 3000), soft_alpha(4000, 3000)[..., None]], axis=-1)
        src, dst = os.path.join(tmp, "alpha.pam"), os.path.join(tmp, "alpha.webp")
        write_pam(src, rgba)
        t_ours, s_ours = ours(exe, "alpha", src, repeats)
        t_ref = cwebp(src, dst, ["-q", "80", "-m", "4", "-alpha_filter", "none"], repeats)
        s_ref = alph_size(dst)
        print(f"alpha    4000x3000 ALPH payload: ours {t_ours:8.1f} ms {s_ours:9d} bytes, "
              f"cwebp (whole lossy encode) {t_ref:8.1f} ms, ALPH {s_ref:9d} bytes; "
              f"size ours / cwebp {s_ours / max(1, s_ref):5.3f}")


if __name__ == "__main__":
    main()
