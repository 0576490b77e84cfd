// Solarize: each processed sample at or above the threshold becomes 255 - v (threshold 0 inverts).
// @include one_image.wgsli

struct Params {
    width: u32,
    height: u32,
    mode: u32,
    word_count: u32,
    threshold: u32,
}

fn solarize(v: u32) -> u32 {
    return select(v, 255u - v, v >= params.threshold);
}

fn pixel(p: u32, m: u32) -> u32 {
    let r = solarize(p & 0xFFu);
    var g = (p >> 8u) & 0xFFu;
    var b = (p >> 16u) & 0xFFu;
    var a = 255u;
    if (m >= 2u) {
        g = solarize(g);
        b = solarize(b);
    }
    if (m == 9u) {
        a = solarize(p >> 24u);
    } else if (m == 1u || m == 3u) {
        a = p >> 24u;
    }
    return r | (g << 8u) | (b << 16u) | (a << 24u);
}
