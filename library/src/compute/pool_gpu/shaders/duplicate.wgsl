// Duplicate: copies each pixel; the layouts without alpha (L, RGB, RGBX) get an opaque alpha byte.
// @include byte_params.wgsli
// @include one_image.wgsli

fn pixel(p: u32, m: u32) -> u32 {
    if (m == 0u || m == 2u || m == 6u) {
        return p | 0xFF000000u;
    }
    return p;
}
