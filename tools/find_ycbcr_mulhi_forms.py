#!/usr/bin/env python3
"""Finds the 16-bit forms of the RGB-to-YCbCr tables used by the vector row in
library/src/compute/pool_cpu/ops/color.cpp.

Table entry t[i] = trunc(i * c * 64 + 0.5). For each table this prints (k, m, d, c) such
that, in 16-bit wrapping arithmetic, t[i] = k i + mulhi(i + d, m) + c for every byte i
(the negative tables as -max(k i + mulhi(i + d, m) + c, 0)), mulhi being the high half of
the unsigned 16 x 16 product. Needs numpy.
"""
import math

import numpy as np

COEFF = [0.299, 0.587, 0.114, -0.16874, -0.33126, 0.5, -0.41869, -0.08131]
I = np.arange(256, dtype=np.int64)


def form(c):
    t = np.array([math.trunc(x * c * 64 + 0.5) for x in range(256)], dtype=np.int64)
    u = t.copy() if c > 0 else -t
    if c < 0:
        u[0] = -1  # any value at or below 0 does: the max with 0 restores the entry
    f = abs(c) * 64
    k = math.floor(f)
    rest = u - k * I
    want = rest - rest[0]
    m0 = round((f - k) * 65536)
    for m in sorted(range(max(1, m0 - 200), min(65535, m0 + 200)), key=lambda m: abs(m - m0)):
        if m % 2 == 0:
            continue  # odd m reaches every offset residue
        lo = max(int(np.max(want * 65536 - I * m)), 0)
        hi = min(int(np.min((want + 1) * 65536 - I * m - 1)), 65535)
        inv = pow(m, -1, 65536)
        for o in range(lo, hi + 1):
            d = o * inv % 65536
            if d > 65535 - 255:
                continue
            v = ((I + d) * m) >> 16
            cst = int(u[0] - v[0])
            if np.all(k * I + v + cst == u):
                return k, m, d, cst
    return None


for c in COEFF:
    print(c, (32, 0, 0, 0) if c == 0.5 else form(c))
