// The autocontrast table from the histograms: per band lo and hi are the values at
// the low and high ranks (the first value whose running count passes the rank);
// with hi > lo, entry v is 0 up to lo, 255 above hi, and between them
// trunc(fl(fl(v s) - fl(lo s))) with s = fl(255 / (hi - lo)), fl rounding to
// binary64 (nearest, ties to even): the CPU's double arithmetic, carried out on
// 53-bit integers in two u32 limbs. Byte k of word v is band k's entry (band 0
// repeated for the one-band modes); byte 3 is 255.
// @include fma_exact.wgsli
@group(0) @binding(0) var<storage, read> histogram: array<u32>;
@group(0) @binding(1) var<storage, read_write> table: array<u32>;
@group(0) @binding(2) var<storage, read> params: Params;

struct Params {
    width: u32,
    height: u32,
    mode: u32,
    word3: u32,
    cutoff: u32,
    low_rank: u32,
    high_rank: u32,
    count: u32,
}

fn value_at_rank(band: u32, rank: u32) -> u32 {
    var seen = 0u;
    for (var v = 0u; v < 256u; v = v + 1u) {
        seen = seen + histogram[band * 256u + v];
        if (seen > rank) {
            return v;
        }
    }
    return 0u;
}

// x x m for a 64-bit x and m < 2^16 whose product fits 64 bits.
fn mul64_small(x: vec2<u32>, m: u32) -> vec2<u32> {
    let low = mul_wide(x.x, m);
    return vec2<u32>(low.x, low.y + x.y * m);
}

// (x / d, x mod d) for d < 2^16, sixteen bits at a time.
fn div64_small(x: vec2<u32>, d: u32) -> vec3<u32> {
    var r = 0u;
    var q = vec2<u32>(0u);
    for (var i = 0u; i < 4u; i = i + 1u) {
        let limb = select(x.x, x.y, i < 2u);
        let shift = select(16u, 0u, i % 2u == 1u);
        let n = (r << 16u) | ((limb >> shift) & 0xFFFFu);
        let digit = n / d;
        r = n % d;
        if (i < 2u) {
            q.y = q.y | (digit << shift);
        } else {
            q.x = q.x | (digit << shift);
        }
    }
    return vec3<u32>(q, r);
}

// x rounded to its top 53 bits (nearest, ties to even; `sticky`: nonzero bits
// below x), low bits cleared.
fn round53(x: vec2<u32>, sticky: bool) -> vec2<u32> {
    let b = bit_length64(x);
    if (b <= 53u) {
        return x;
    }
    let shift = b - 53u;
    var kept = shr64(x, shift);
    let half = (shr64(x, shift - 1u).x & 1u) != 0u;
    if (half && (sticky || any_below64(x, shift - 1u) || (kept.x & 1u) != 0u)) {
        kept = add64(kept, vec2<u32>(1u, 0u));
    }
    return shl64(kept, shift);
}

struct Scale {
    significand: vec2<u32>,
    exponent: i32,
}

// 255 / d rounded to binary64: significand x 2^exponent.
fn scale_of(d: u32) -> Scale {
    let qr = div64_small(vec2<u32>(0u, 255u << 24u), d);
    let q = qr.xy;
    let shift = bit_length64(q) - 53u;
    var s = shr64(round53(q, qr.z != 0u), shift);
    var e = i32(shift) - 56;
    if (bit_length64(s) > 53u) {
        s = shr64(s, 1u);
        e = e + 1;
    }
    return Scale(s, e);
}

fn band_entry(v: u32, lo: u32, hi: u32, s: Scale) -> u32 {
    if (hi <= lo) {
        return v;
    }
    if (v <= lo) {
        return 0u;
    }
    if (v > hi) {
        return 255u;
    }
    let product = round53(mul64_small(s.significand, v), false);
    let offset = round53(mul64_small(s.significand, lo), false);
    let difference = round53(sub64(product, offset), false);
    // The difference is below 2^8 x 2^-exponent, and the exponent is negative.
    return min(shr64(difference, u32(-s.exponent)).x, 255u);
}

@compute @workgroup_size(1, 1, 1)
fn main() {
    let bands = select(1u, 3u, params.mode >= 2u);
    var lo = vec3<u32>(0u);
    var hi = vec3<u32>(0u);
    if (params.count != 0u) {
        for (var b = 0u; b < bands; b = b + 1u) {
            lo[b] = value_at_rank(b, params.low_rank);
            hi[b] = value_at_rank(b, params.high_rank);
        }
    }
    var scales: array<Scale, 3>;
    for (var b = 0u; b < 3u; b = b + 1u) {
        scales[b] = scale_of(max(hi[b] - min(lo[b], hi[b]), 1u));
    }
    for (var v = 0u; v < 256u; v = v + 1u) {
        var word = 0xFF000000u;
        for (var b = 0u; b < 3u; b = b + 1u) {
            let source = select(0u, b, b < bands);
            word = word | (band_entry(v, lo[source], hi[source], scales[source]) << (8u * b));
        }
        table[v] = word;
    }
}
