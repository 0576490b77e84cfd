#!/usr/bin/env python3
"""Independent model of the palette quantisers; writes library/tests/quantize_cases.inc.

Each quantiser is written plainly from its rules (heap pushes and pops, the
count-descending qsort with its exact element moves, the colour hash's bucket walk,
k-means passes and the neighbour-list shifts, Floyd-Steinberg with the last-column
quirk). Pixels come from a xorshift32 generator the C++ test reproduces; a case
records the palette bytes and the FNV-1a 64 hash of the index plane.

Run: python3 tools/quantize_oracle.py > library/tests/quantize_cases.inc
"""

import sys

MASK32 = 0xFFFFFFFF


class XorShift:
    def __init__(self, seed):
        self.s = seed & MASK32

    def next(self):
        s = self.s
        s ^= (s << 13) & MASK32
        s ^= s >> 17
        s ^= (s << 5) & MASK32
        self.s = s
        return s


def make_pixels(seed, n, ncolours, mask, channels, roundrobin):
    rng = XorShift(seed)
    if ncolours == 0:  # every pixel a fresh random colour
        return [tuple(rng.next() & mask[c] for c in range(channels)) for _ in range(n)]
    colours = [tuple(rng.next() & mask[c] for c in range(channels)) for _ in range(ncolours)]
    if roundrobin:
        return [colours[i % ncolours] for i in range(n)]
    return [colours[rng.next() % ncolours] for _ in range(n)]


def fnv1a(data):
    h = 0xCBF29CE484222325
    for b in data:
        h ^= b
        h = (h * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return h


def dist(a, b):
    return (a[0] - b[0]) ** 2 + (a[1] - b[1]) ** 2 + (a[2] - b[2]) ** 2


def neighbour_lists(pal, include_self):
    k = len(pal)
    lists = []
    for i in range(k):
        js = [j for j in range(k) if include_self or j != i]
        js.sort(key=lambda j: dist(pal[i], pal[j]))  # Python's sort is stable
        lists.append(js)
    return lists


def walk(pal, lists, start, p):
    best, best_d = start, dist(pal[start], p)
    bound = 4 * best_d
    for j in lists[start]:
        if dist(pal[start], pal[j]) > bound:
            break
        d = dist(pal[j], p)
        if d < best_d:
            best, best_d = j, d
    return best


# ---------------------------------------------------------------- median cut

SLOTS = 1 << 17


def mc_slot(k):
    return (((k[0] * 463) ^ (k[1] * 87296) ^ (k[2] * 65536)) & MASK32) % SLOTS


def mc_merge(table, key, cnt, r, g, b):
    s = mc_slot(key)
    while True:
        e = table[s]
        if e is None:
            table[s] = [cnt, r, g, b, key]
            return True
        if e[4] == key:
            e[0] += cnt
            e[1] += r
            e[2] += g
            e[3] += b
            return False
        s = (s + 1) % SLOTS


def mc_box(entries, which):
    lo, hi = [255, 255, 255], [0, 0, 0]
    cnt = 0
    for i in which:
        e = entries[i]
        cnt = (cnt + e[0]) & MASK32
        for c in range(3):
            lo[c] = min(lo[c], e[4][c])
            hi[c] = max(hi[c], e[4][c])
    vol = 1
    for c in range(3):
        vol *= hi[c] - lo[c] + 1
    return {"count": cnt, "vol": vol, "lo": lo, "hi": hi}


def inside(box, k):
    return all(box["lo"][c] <= k[c] <= box["hi"][c] for c in range(3))


def mc_try_split(box, entries):
    if box["count"] < 2 or box["vol"] <= 1:
        return None
    w = [(box["hi"][0] - box["lo"][0]) * 77, (box["hi"][1] - box["lo"][1]) * 150, (box["hi"][2] - box["lo"][2]) * 29]
    if w[0] >= w[2] and w[0] >= w[1]:
        axis = 0
    elif w[1] >= w[2] and w[1] >= w[0]:
        axis = 1
    else:
        axis = 2
    hist = [0] * 256
    ins = [i for i, e in enumerate(entries) if inside(box, e[4])]
    for i in ins:
        hist[entries[i][4][axis]] = (hist[entries[i][4][axis]] + entries[i][0]) & MASK32
    values = [v for v in range(256) if hist[v]]
    if len(values) < 2:
        return None
    acc = 0
    j = 0
    for pos in range(len(values) - 1, -1, -1):
        acc += hist[values[pos]]
        if box["count"] < 2 * acc:
            j = pos
            break
    f = values[max(j, 1)]
    first = [i for i in ins if entries[i][4][axis] >= f]
    second = [i for i in ins if entries[i][4][axis] < f]
    if not first or not second:
        return None
    b1, b2 = mc_box(entries, first), mc_box(entries, second)
    if b1["count"] == 0 or b2["count"] == 0:
        return None
    return b1, b2, axis, f


class Heap:
    def __init__(self, keys):
        self.keys = keys
        self.h = [None]

    def push(self, node):
        h, k = self.h, self.keys
        h.append(node)
        p = len(h) - 1
        while p > 1 and k[h[p]] > k[h[p // 2]]:
            h[p], h[p // 2] = h[p // 2], h[p]
            p //= 2

    def pop(self):
        h, k = self.h, self.keys
        if len(h) <= 1:
            return None
        top = h[1]
        last = h.pop()
        if len(h) > 1:
            h[1] = last
            p = 1
            while True:
                l = 2 * p
                if l >= len(h):
                    break
                c = l
                if l + 1 < len(h) and k[h[l + 1]] > k[h[l]]:
                    c = l + 1
                if k[h[p]] > k[h[c]]:
                    break
                h[p], h[c] = h[c], h[p]
                p = c
        return top


def median_cut(px, colors):
    n = len(px)
    g = min(max(colors, 1), 256)
    if n == 0:
        return [], [(0, 0, 0)]
    if all(p == px[0] for p in px):
        return [0] * n, [px[0]] * g
    table = [None] * SLOTS
    s = 0
    distinct = 0
    for p in px:
        key = (p[0] >> s, p[1] >> s, p[2] >> s)
        if mc_merge(table, key, 1, p[0], p[1], p[2]):
            distinct += 1
            while distinct > 65536:
                s += 1
                new = [None] * SLOTS
                distinct = 0
                for e in table:
                    if e is not None:
                        k = (e[4][0] >> 1, e[4][1] >> 1, e[4][2] >> 1)
                        if mc_merge(new, k, e[0], e[1], e[2], e[3]):
                            distinct += 1
                table = new
    entries = [e for e in table if e is not None]
    nodes = [{"box": mc_box(entries, range(len(entries))), "kids": None}]
    keys = [nodes[0]["box"]["count"]]
    heap = Heap(keys)
    heap.push(0)
    leaves = 1
    while leaves < g:
        node = None
        while True:
            node = heap.pop()
            if node is None:
                break
            nd = nodes[node]
            if nd["kids"] is None and nd["box"]["count"] >= 2 and nd["box"]["vol"] != 0:
                break
        if node is None:
            break
        sp = mc_try_split(nodes[node]["box"], entries)
        if sp is None:
            continue
        i = len(nodes)
        nodes[node]["kids"] = (i, i + 1)
        nodes[node]["axis"] = sp[2]
        nodes[node]["value"] = sp[3]
        nodes.append({"box": sp[0], "kids": None})
        nodes.append({"box": sp[1], "kids": None})
        keys.append(sp[0]["count"])
        keys.append(sp[1]["count"])
        heap.push(i)
        heap.push(i + 1)
        leaves += 1

    order = []

    def collect(x):
        if nodes[x]["kids"] is None:
            order.append(x)
        else:
            collect(nodes[x]["kids"][0])
            collect(nodes[x]["kids"][1])

    collect(0)
    leaf_no = {}
    pal = []
    for l, x in enumerate(order[:256]):
        leaf_no[x] = l
        c = r = gg = b = 0
        for e in entries:
            if inside(nodes[x]["box"], e[4]):
                c += e[0]
                r += e[1]
                gg += e[2]
                b += e[3]
        pal.append(((r + c // 2) // c & 255, (gg + c // 2) // c & 255, (b + c // 2) // c & 255) if c else (0, 0, 0))
    pal += [pal[-1]] * (g - len(pal))
    if g == 1:
        return [0] * n, pal
    lists = neighbour_lists(pal, False)
    out = []
    for p in px:
        x = 0
        while nodes[x]["kids"] is not None:
            nd = nodes[x]
            x = nd["kids"][1] if (p[nd["axis"]] >> s) < nd["value"] else nd["kids"][0]
        out.append(walk(pal, lists, leaf_no[x], p))
    return out, pal


# ---------------------------------------------------------------- maximum coverage and k-means

GOOD = {1, 3, 7, 9, 11, 13}


class CovHash:
    def __init__(self, px):
        self.px = px
        self.b = [[] for _ in range(11)]
        self.entries = 0

    def bucket(self, c, nb):
        return (((c[0] * 463) ^ (c[1] * 2577664) ^ (c[2] * 4259643392)) & MASK32) % nb

    def lookup(self, i):
        c = self.px[i]
        for j, v in self.b[self.bucket(c, len(self.b))]:
            if self.px[j] == c:
                return v
            if self.px[j] > c:
                return None
        return None

    def place(self, table, i, v):
        c = self.px[i]
        bk = table[self.bucket(c, len(table))]
        for pos, (j, _) in enumerate(bk):
            if self.px[j] == c:
                bk[pos] = (j, v)
                return False
            if self.px[j] > c:
                bk.insert(pos, (i, v))
                return True
        bk.append((i, v))
        return True

    def insert(self, i, v):
        if not self.place(self.b, i, v):
            return
        self.entries += 1
        c = len(self.b)
        t = None
        if 3 * self.entries < c:
            for cand in range(c // 2 - 1, 1, -1):
                if cand % 16 in GOOD:
                    t = cand
                    break
        elif 3 * c < self.entries:
            t = 2 * c + 1
            while t % 16 not in GOOD:
                t += 1
        if t is None or t < 11 or t == c:
            return
        new = [[] for _ in range(t)]
        self.entries = 0
        for bk in self.b:
            for j, v in bk:
                if self.place(new, j, v):
                    self.entries += 1
        self.b = new


def kmeans(px, pal, idx, threshold):
    k = len(pal)
    if any(i >= k for i in idx):
        return pal, idx
    pal = list(pal)
    idx = list(idx)
    cnt = [0] * k
    sums = [[0, 0, 0] for _ in range(k)]
    for p, i in zip(px, idx):
        cnt[i] += 1
        for c in range(3):
            sums[i][c] += p[c]

    def recompute():
        for e in range(k):
            pal[e] = tuple(min(255, int(sums[e][c] / max(cnt[e], 1) + 0.5)) for c in range(3))

    recompute()
    lists = neighbour_lists(pal, True)
    while True:
        cache = CovHash(px)
        changes = 0
        for i, p in enumerate(px):
            b = cache.lookup(i)
            if b is None:
                b = walk(pal, lists, idx[i], p)
                cache.insert(i, b)
            s = idx[i]
            if b != s:
                cnt[b] += 1
                cnt[s] -= 1
                for c in range(3):
                    sums[b][c] += p[c]
                    sums[s][c] -= p[c]
                idx[i] = b
                changes += 1
        if changes <= threshold:
            return pal, idx
        recompute()
        for i in range(k):
            lst = lists[i]
            for j in range(1, k):
                t = 0
                q = j
                while q >= 1 and dist(pal[i], pal[lst[q - 1]]) > dist(pal[i], pal[lst[q]]):
                    t += 1
                    q -= 1
                lst[j - t:j + 1] = [lst[j]] + lst[j - t:j]


def maxcoverage(px, colors, km):
    n = len(px)
    k = min(max(colors, 1), 256)
    if n == 0:
        return [], [(0, 0, 0)]
    if all(p == px[0] for p in px):
        return [0] * n, [px[0]] * k
    cur = tuple(min(int(sum(p[c] for p in px) / n + 0.5), 255) for c in range(3))
    h = CovHash(px)
    for i in range(n):
        if h.lookup(i) is None:
            h.insert(i, MASK32)
    pal = []
    for l in range(k):
        best = 0
        cand = px[0]
        for bk in h.b:
            for pos, (i, v) in enumerate(bk):
                d = dist(cur, px[i])
                if l == 1 or d < v:
                    v = d
                    bk[pos] = (i, v)
                if v > best:
                    best, cand = v, px[i]
        pal.append(cand)
        cur = cand
    lists = neighbour_lists(pal, True)
    cache = CovHash(px)
    idx = []
    for i, p in enumerate(px):
        v = cache.lookup(i)
        if v is None:
            v = walk(pal, lists, 0, p)
            cache.insert(i, v)
        idx.append(v)
    if km >= 1:
        pal, idx = kmeans(px, pal, idx, km - 1)
    return [i & 255 for i in idx], pal


# ---------------------------------------------------------------- fast octree


def bucket_avg(b):
    import struct

    def f32(x):
        return struct.unpack("f", struct.pack("f", x))[0]

    if b[4] == 0:
        return (0, 0, 0, 0)
    return tuple(max(0, min(255, int(f32(f32(float(s)) / f32(float(b[4])))))) for s in b[:4])


def grid_cell(bits, c):
    at = 0
    for ch in range(4):
        at = (at << bits[ch]) | ((c[ch] >> (8 - bits[ch])) & ((1 << bits[ch]) - 1))
    return at


def new_grid(bits):
    return [[0, 0, 0, 0, 0] for _ in range(1 << sum(bits))]


def copy_cube(src, sbits, bits):
    dst = new_grid(bits)
    w = [1 << max(sbits[c], bits[c]) for c in range(4)]
    for r in range(w[0]):
        for g in range(w[1]):
            for b in range(w[2]):
                for a in range(w[3]):
                    v = (r, g, b, a)
                    s = d = 0
                    for c in range(4):
                        s = (s << sbits[c]) | (v[c] >> max(bits[c] - sbits[c], 0))
                        d = (d << bits[c]) | (v[c] >> max(sbits[c] - bits[c], 0))
                    for f in range(5):
                        dst[d][f] += src[s][f]
    return dst


def qsort(a):
    def cnt(i):
        return a[i][4]

    def cmp(i, j):
        return cnt(j) - cnt(i)

    def swap(i, j):
        a[i], a[j] = a[j], a[i]

    def med3(x, y, z):
        if cmp(x, y) < 0:
            return y if cmp(y, z) < 0 else (z if cmp(x, z) < 0 else x)
        return y if cmp(y, z) > 0 else (x if cmp(x, z) < 0 else z)

    def insertion(lo, n):
        for i in range(lo + 1, lo + n):
            j = i
            while j > lo and cmp(j - 1, j) > 0:
                swap(j, j - 1)
                j -= 1

    def sort(lo, n):
        while True:
            if n < 8:
                insertion(lo, n)
                return
            pm = lo + n // 2
            pl = lo
            pn = lo + n - 1
            if n > 40:
                d = n // 8
                pl = med3(lo, lo + d, lo + 2 * d)
                pm = med3(pm - d, pm, pm + d)
                pn = med3(pn - 2 * d, pn - d, pn)
            pm = med3(pl, pm, pn)
            swap(lo, pm)
            pa = pb = lo + 1
            pc = pd = lo + n - 1
            swapped = False
            while True:
                while pb <= pc and cmp(pb, lo) <= 0:
                    if cmp(pb, lo) == 0:
                        swap(pa, pb)
                        pa += 1
                        swapped = True
                    pb += 1
                while pb <= pc and cmp(pc, lo) >= 0:
                    if cmp(pc, lo) == 0:
                        swap(pc, pd)
                        pd -= 1
                        swapped = True
                    pc -= 1
                if pb > pc:
                    break
                swap(pb, pc)
                swapped = True
                pb += 1
                pc -= 1
            pn = lo + n
            s = min(pa - lo, pb - pa)
            for k in range(s):
                swap(lo + k, pb - s + k)
            s = min(pd - pc, pn - pd - 1)
            for k in range(s):
                swap(pb + k, pn - s + k)
            if not swapped:
                swaps = 0
                abandoned = False
                for i in range(lo + 1, lo + n):
                    j = i
                    while j > lo and cmp(j - 1, j) > 0:
                        swap(j, j - 1)
                        swaps += 1
                        if swaps > 1 + n // 4:
                            abandoned = True
                            break
                        j -= 1
                    if abandoned:
                        break
                if not abandoned:
                    return
            d1 = pb - pa
            d2 = pd - pc
            if d1 <= d2:
                if d1 > 1:
                    sort(lo, d1)
                if d2 > 1:
                    lo, n = pn - d2, d2
                    continue
                return
            if d2 > 1:
                sort(pn - d2, d2)
            if d1 > 1:
                n = d1
                continue
            return

    sort(0, len(a))


def octree(px, colors, with_alpha):
    fine_bits = (3, 4, 3, 3) if with_alpha else (4, 4, 4, 0)
    coarse_bits = (2, 2, 2, 2) if with_alpha else (2, 2, 2, 0)
    px = [tuple(p) + (0,) * (4 - len(p)) if not with_alpha else tuple(p) for p in px]
    if not with_alpha:
        px = [(p[0], p[1], p[2], 0) for p in px]
    else:
        first = next((p for p in px if p[3] == 0), None)
        if first is not None:
            px = [(first[0], first[1], first[2], 0) if p[3] == 0 else p for p in px]
    fine = new_grid(fine_bits)
    for p in px:
        b = fine[grid_cell(fine_bits, p)]
        for c in range(4):
            b[c] += p[c]
        b[4] += 1
    coarse = copy_cube(fine, fine_bits, coarse_bits)

    def occupied():
        return sum(1 for b in coarse if b[4])

    def subtract(lst, lo, hi):
        for b in lst[lo:hi]:
            if b[4] == 0:
                continue
            t = coarse[grid_cell(coarse_bits, bucket_avg(b))]
            for f in range(5):
                t[f] = max(0, t[f] - b[f])

    nc = min(colors, occupied())
    nf = colors - nc
    sf = [list(b) for b in fine]
    qsort(sf)
    subtract(sf, 0, nf)
    while occupied() < nc:
        done = nf
        nc = occupied()
        nf = colors - nc
        subtract(sf, done, nf)
    sc = [list(b) for b in coarse]
    qsort(sc)
    pal = sc[:nc] + sf[:nf]
    cl = new_grid(coarse_bits)
    for i in range(nc - 1, -1, -1):
        cl[grid_cell(coarse_bits, bucket_avg(pal[i]))][4] = i
    fl = copy_cube(cl, coarse_bits, fine_bits)
    for i in range(nc + nf - 1, nc - 1, -1):
        fl[grid_cell(fine_bits, bucket_avg(pal[i]))][4] = i
    idx = [fl[grid_cell(fine_bits, p)][4] & 255 for p in px]
    return idx, [bucket_avg(b) for b in pal]


# ---------------------------------------------------------------- web palette

WEB = [(0, 0, 0)] * 10 + [(51 * r, 51 * g, 51 * b) for b in range(6) for g in range(6) for r in range(6)]


def web_nearest(r, g, b):
    q = (r & 0xFC, g & 0xFC, b & 0xFC)
    best, bd = 0, None
    for i, e in enumerate(WEB):
        d = dist(q, e)
        if bd is None or d < bd:
            best, bd = i, d
    return best


def diffuse(px, w, h, nearest, pal):
    e = [[0, 0, 0] for _ in range(w + 1)]
    out = []
    for y in range(h):
        carry, A, B = [0, 0, 0], [0, 0, 0], [0, 0, 0]
        for x in range(w):
            p = px[y * w + x]
            v = []
            for c in range(3):
                s = carry[c] + e[x + 1][c]
                q = abs(s) // 16 * (1 if s >= 0 else -1)  # truncating division
                v.append(max(0, min(255, p[c] + q)))
            i = nearest(*v)
            out.append(i)
            for c in range(3):
                err = v[c] - pal[i][c]
                e[x][c] = 3 * err + A[c]
                A[c] = 5 * err + B[c]
                B[c] = err
                carry[c] = 7 * err
        e[w] = [A[2], B[2], B[2]]
    return out


# ---------------------------------------------------------------- cases


def hexs(pal, width):
    return "".join("%02x" % v for e in pal for v in e[:width])


def main():
    rows = []
    # (algo, seed, n or w, h, ncolours, mask r/g/b/a, roundrobin, colors, kmeans, flag)
    cases = [
        ("median", 1, 300, 1, 12, (0xFF, 0xFF, 0xFF, 0), 1, 8, 0, 0),
        ("median", 2, 640, 1, 40, (0xF0, 0xF0, 0xF0, 0), 1, 256, 0, 0),
        ("median", 3, 2000, 1, 500, (0xFF, 0xFF, 0xFF, 0), 0, 64, 0, 0),
        ("median", 4, 999, 1, 9, (0xC0, 0xC0, 0xC0, 0), 0, 5, 0, 0),
        ("median", 5, 400, 1, 400, (0xFF, 0xFF, 0xFF, 0), 0, 1, 0, 0),
        ("median", 6, 100000, 1, 0, (0xFF, 0xFF, 0xFF, 0), 0, 256, 0, 0),
        ("median", 7, 3000, 1, 300, (0xFF, 0xFF, 0xFF, 0), 0, 32, 1, 0),
        ("median", 8, 3000, 1, 300, (0xFF, 0xFF, 0xFF, 0), 0, 16, 5, 0),
        ("maxcov", 11, 500, 1, 60, (0xFF, 0xFF, 0xFF, 0), 1, 16, 0, 0),
        ("maxcov", 12, 2000, 1, 800, (0xFF, 0xFF, 0xFF, 0), 0, 256, 0, 0),
        ("maxcov", 13, 700, 1, 8, (0xFF, 0xFF, 0xFF, 0), 0, 20, 0, 0),
        ("maxcov", 14, 1500, 1, 200, (0xE0, 0xE0, 0xE0, 0), 0, 12, 1, 0),
        ("maxcov", 15, 1500, 1, 200, (0xFF, 0xFF, 0xFF, 0), 0, 24, 5, 0),
        ("octree_rgb", 21, 400, 3, 30, (0xFF, 0xFF, 0xFF, 0), 1, 256, 0, 0),
        ("octree_rgb", 22, 200, 50, 5000, (0xFF, 0xFF, 0xFF, 0), 0, 256, 0, 0),
        ("octree_rgb", 23, 64, 64, 700, (0xFF, 0xFF, 0xFF, 0), 1, 40, 0, 0),
        ("octree_rgb", 24, 30, 30, 6, (0xFF, 0xFF, 0xFF, 0), 0, 16, 0, 0),
        ("octree_rgba", 31, 100, 40, 3000, (0xFF, 0xFF, 0xFF, 0xC0), 0, 256, 0, 1),
        ("octree_rgba", 32, 60, 60, 300, (0xFF, 0xFF, 0xFF, 0xFF), 1, 100, 0, 1),
        ("octree_rgba", 33, 50, 20, 3000, (0xFF, 0xFF, 0xFF, 0x80), 0, 64, 0, 0),
        ("web", 41, 37, 23, 0, (0xFF, 0xFF, 0xFF, 0), 0, 0, 0, 0),
        ("web", 42, 37, 23, 0, (0xFF, 0xFF, 0xFF, 0), 0, 0, 0, 1),
        ("web", 43, 1, 40, 0, (0xFF, 0xFF, 0xFF, 0), 0, 0, 0, 1),
        ("palette", 51, 29, 17, 0, (0xFF, 0xFF, 0xFF, 0), 0, 20, 0, 0),
        ("palette", 52, 29, 17, 0, (0xFF, 0xFF, 0xFF, 0), 0, 20, 0, 1),
        ("palette", 53, 100, 80, 3000, (0xF8, 0xF8, 0xF8, 0), 0, 256, 0, 0),
        ("palette", 54, 100, 80, 3000, (0xF8, 0xF8, 0xF8, 0), 0, 256, 0, 1),
    ]
    for algo, seed, w, h, ncol, mask, rr, colors, km, flag in cases:
        channels = 4 if algo == "octree_rgba" else 3
        n = w * h
        px = make_pixels(seed, n, ncol, mask, channels, rr)
        width = 3
        if algo == "median":
            idx, pal = median_cut(px, colors)
            if km:
                pal, idx = kmeans(px, pal, idx, km - 1)
        elif algo == "maxcov":
            idx, pal = maxcoverage(px, colors, km)
        elif algo == "octree_rgb":
            idx, pal = octree(px, colors, False)
            width = 4
        elif algo == "octree_rgba":
            idx, pal = octree(px, colors, bool(flag))
            width = 4
        elif algo == "web":
            pal = WEB
            if flag:
                idx = diffuse(px, w, h, web_nearest, WEB)
            else:
                idx = [web_nearest(*p) for p in px]
        else:  # nearest entry of a fixed palette of `colors` random colours
            rng = XorShift(seed * 7 + 1)
            pal = [(rng.next() & 255, rng.next() & 255, rng.next() & 255) for _ in range(colors)]

            def near(r, g, b):
                return min(range(len(pal)), key=lambda i: (dist(pal[i], (r, g, b)), i))

            idx = diffuse(px, w, h, near, pal) if flag else [near(*p) for p in px]
        rows.append(
            '    {"%s", %du, %du, %du, %du, {%du, %du, %du, %du}, %s, %du, %du, %s, "%s", 0x%016xull},'
            % (algo, seed, w, h, ncol, *mask, "true" if rr else "false", colors, km, "true" if flag else "false",
               hexs(pal, width), fnv1a(bytes(idx)))
        )
        print("done", algo, seed, file=sys.stderr)
    print("// Written by tools/quantize_oracle.py; do not edit.")
    print("// algo, seed, width (or pixel count), height, colour-set size, channel masks, round robin,")
    print("// colours, kmeans, flag (alpha / dither), palette hex, FNV-1a 64 of the index plane")
    for r in rows:
        print(r)


if __name__ == "__main__":
    main()
