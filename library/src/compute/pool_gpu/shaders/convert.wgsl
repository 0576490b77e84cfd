// Convert to the byte layouts (L, LA, RGB, RGBA, CMYK), to YCbCr and HSV, and to
// I and F samples. Every value is integer arithmetic: grey levels in 16-bit fixed
// point, YCbCr by the exact decimal weights, and the f32 results (F samples, the
// HSV hue and saturation) as correctly rounded quotients by long division, so no
// device float division plays a part.
// @include grey.wgsli
// @include cmyk_band.wgsli
// @include fma_exact.wgsli
// @include rgb_packed.wgsli

struct Params {
    width: u32,
    height: u32,
    mode: u32,
    // the valid words of packed native bytes (mode 9); else 1 where the source
    // is packed L bytes, 2 where it is RGB triples, 0 for transport words
    word_count: u32,
    target_code: u32,
}

// Pixel `idx` as a transport word (only the bytes `pixel` reads are set).
fn source_word(idx: u32) -> u32 {
    if (params.mode != 9u && params.word_count == 1u) {
        return (input[idx / 4u] >> (8u * (idx % 4u))) & 0xFFu;
    }
    if (params.mode != 9u && params.word_count == 2u) {
        return load_rgb(idx);
    }
    return input[idx];
}

// The one-image frame, reading native sources through source_word.
@compute @workgroup_size(16, 16, 1)
fn main(@builtin(global_invocation_id) id: vec3<u32>) {
    if (id.x >= params.width || id.y >= params.height) {
        return;
    }
    let idx = id.y * params.width + id.x;
    if (params.mode == 9u && idx >= params.word_count) {
        return;
    }
    output[idx] = pixel(source_word(idx), params.mode);
}

// n / d (d > 0, n and d below 2^27) rounded to f32, nearest, ties to even.
fn quotient_f32(n: u32, d: u32) -> f32 {
    if (n == 0u) {
        return 0.0;
    }
    var q = n / d;
    var r = n % d;
    var e = 0;
    // Long division until the quotient holds 24 bits, a rounding bit and one more.
    while (q < 0x2000000u) {
        r = r << 1u;
        q = q << 1u;
        if (r >= d) {
            r = r - d;
            q = q | 1u;
        }
        e = e - 1;
    }
    while (q >= 0x4000000u) {
        r = r | (q & 1u);
        q = q >> 1u;
        e = e + 1;
    }
    var m = q >> 2u;
    if ((q & 2u) != 0u && ((q & 1u) != 0u || r != 0u || (m & 1u) != 0u)) {
        m = m + 1u;
    }
    e = e + 2;
    if (m == 0x1000000u) {
        m = 0x800000u;
        e = e + 1;
    }
    return bitcast<f32>((u32(e + 150) << 23u) | (m & 0x7FFFFFu));
}

// trunc(v x 255) of a value in [0, 1].
fn unit_byte(v: f32) -> u32 {
    let bits = bitcast<u32>(v);
    if (bits == 0u) {
        return 0u;
    }
    let u = unpack_f32(bits);
    if (u.e >= 0) {
        return 255u;
    }
    if (-u.e >= 32) {
        return 0u;
    }
    return (u.m * 255u) >> u32(-u.e);
}

// trunc((v x weight x 64 + 0.5)) for a weight of five decimals (weight x 10^5).
fn ycbcr_term(v: u32, weight: i32) -> i32 {
    let n = i32(v) * weight * 64 + 50000;
    return select(-((-n) / 100000), n / 100000, n >= 0);
}

fn ycbcr(r: u32, g: u32, b: u32) -> u32 {
    let y = (ycbcr_term(r, 29900) + ycbcr_term(g, 58700) + ycbcr_term(b, 11400)) >> 6u;
    let cb = ((ycbcr_term(r, -16874) + ycbcr_term(g, -33126) + ycbcr_term(b, 50000)) >> 6u) + 128;
    let cr = ((ycbcr_term(r, 50000) + ycbcr_term(g, -41869) + ycbcr_term(b, -8131)) >> 6u) + 128;
    return (u32(y) & 0xFFu) | ((u32(cb) & 0xFFu) << 8u) | ((u32(cr) & 0xFFu) << 16u);
}

fn hsv(r: u32, g: u32, b: u32) -> u32 {
    let hi = max(r, max(g, b));
    let lo = min(r, min(g, b));
    if (hi == lo) {
        return hi << 16u;
    }
    let range = hi - lo;
    // The hue sector, as the f32 the CPU forms: each step rounded once.
    var h = 0.0;
    if (r == hi) {
        if (b == lo) {
            h = fma_exact(quotient_f32(hi - g, range), -1.0, 1.0);
        } else {
            h = fma_exact(quotient_f32(hi - b, range), 1.0, -1.0);
        }
    } else if (g == hi) {
        if (b == lo) {
            h = fma_exact(quotient_f32(hi - r, range), 1.0, 1.0);
        } else {
            h = fma_exact(quotient_f32(hi - b, range), -1.0, 3.0);
        }
    } else if (r == lo) {
        h = fma_exact(quotient_f32(hi - g, range), 1.0, 3.0);
    } else {
        h = fma_exact(quotient_f32(hi - r, range), -1.0, 5.0);
    }
    // h is a multiple of 2^-24 in (-1, 6): the hue h / 6 modulo 1 as m / (6 x 2^24).
    let bits = bitcast<u32>(h);
    let u = unpack_f32(bits & 0x7FFFFFFFu);
    let shift = u.e + 24;
    var m = select(u.m >> u32(-shift), u.m << u32(shift), shift >= 0);
    if ((bits >> 31u) != 0u) {
        m = 100663296u - m;
    }
    let hue = unit_byte(quotient_f32(m, 100663296u));
    let saturation = unit_byte(quotient_f32(range, hi));
    return hue | (saturation << 8u) | (hi << 16u);
}


fn pixel(p: u32, m: u32) -> u32 {
    let t = params.target_code;
    if (m == 5u) {
        // 16-bit samples to bytes: the value, capped.
        let l = min(p & 0xFFFFu, 255u);
        return select(l, l * 0x010101u, t >= 2u) | 0xFF000000u;
    }
    let r = p & 0xFFu;
    var rgb = vec3<u32>(r);
    if (m >= 2u) {
        rgb = vec3<u32>(r, (p >> 8u) & 0xFFu, (p >> 16u) & 0xFFu);
    }
    // CMYK inks become colours for RGB and L; the other targets read its bytes as they are.
    if (m == 4u && t < 3u && t != 1u) {
        let k = p >> 24u;
        rgb = vec3<u32>(cmyk_band(rgb.x, k), cmyk_band(rgb.y, k), cmyk_band(rgb.z, k));
    }
    let packed = rgb.x | (rgb.y << 8u) | (rgb.z << 16u);
    if (t == 7u) {
        return grey(packed, 2u);
    }
    if (t == 8u) {
        return bitcast<u32>(quotient_f32(299u * rgb.x + 587u * rgb.y + 114u * rgb.z, 1000u));
    }
    var out = packed;
    switch t {
        case 0u, 1u: {
            out = select(grey(packed, 2u), r, m < 2u);
        }
        case 4u: {
            // From one channel the ink is all black; from colours K is 0.
            return select((255u - rgb.x) | ((255u - rgb.y) << 8u) | ((255u - rgb.z) << 16u), (255u - r) << 24u, m < 2u);
        }
        case 5u: {
            out = select(ycbcr(rgb.x, rgb.y, rgb.z), r | 0x808000u, m < 2u);
        }
        case 6u: {
            out = hsv(rgb.x, rgb.y, rgb.z);
        }
        default: {
        }
    }
    // The fourth byte: kept where both layouts have one (CMYK's K counts), else 255.
    if ((t == 1u || t == 3u) && (m == 1u || m == 3u || m == 4u)) {
        return out | (p & 0xFF000000u);
    }
    return out | 0xFF000000u;
}
