// Color saturation: each colour sample of an RGB or RGBA pixel is blended with the
// pixel's grey level; alpha, and L and LA images (their own base), keep their values.
// @include one_image.wgsli
// @include grey.wgsli
// @include cmyk_band.wgsli

// @include factor_params.wgsli

// @include blend_int.wgsli

fn pixel(p: u32, m: u32) -> u32 {
    // CMYK blends its inks towards none and its K towards the ink of its grey.
    if (m == 4u) {
        let k = 255u - grey(cmyk_rgb(p), 2u);
        return blend(p & 0xFFu, 0u) | (blend((p >> 8u) & 0xFFu, 0u) << 8u) | (blend((p >> 16u) & 0xFFu, 0u) << 16u) |
               (blend(p >> 24u, k) << 24u);
    }
    if (m != 2u && m != 3u) {
        return p;
    }
    let z = grey(p, m);
    return blend(p & 0xFFu, z) | (blend((p >> 8u) & 0xFFu, z) << 8u) | (blend((p >> 16u) & 0xFFu, z) << 16u) |
           (p & 0xFF000000u);
}
