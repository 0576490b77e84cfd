// Brightness: each colour sample becomes min(v * factor_int / 1000, 255); alpha is kept.
// The host admits factor_int only where this equals the CPU's table for all 256 bytes.
// @include one_image.wgsli

// @include factor_params.wgsli

fn scaled(v: u32) -> u32 {
    // v x factor_int <= 255 x 16,843,009 = 2^32 - 1: no wrap.
    return min((v * params.factor_int) / 1000u, 255u);
}

fn pixel(p: u32, m: u32) -> u32 {
    let r = scaled(p & 0xFFu);
    var g = (p >> 8u) & 0xFFu;
    var b = (p >> 16u) & 0xFFu;
    if (m >= 2u) {
        g = scaled(g);
        b = scaled(b);
    }
    return r | (g << 8u) | (b << 16u) | (p & 0xFF000000u);
}
