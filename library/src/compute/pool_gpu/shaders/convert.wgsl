// Convert between the four 8-bit layouts: to L or LA through the grey level, to
// RGB or RGBA by repeating a grey level; alpha is kept where both layouts have it
// and 255 where the source has none.
// @include one_image.wgsli
// @include grey.wgsli

struct Params {
    width: u32,
    height: u32,
    mode: u32,
    word_count: u32,
    target_code: u32,
}

fn pixel(p: u32, m: u32) -> u32 {
    var alpha = 0xFF000000u;
    if (m == 1u || m == 3u) {
        alpha = p & 0xFF000000u;
    }
    if (params.target_code < 2u) {
        return grey(p, m) * 0x010101u | alpha;
    }
    if (m < 2u) {
        return (p & 0xFFu) * 0x010101u | alpha;
    }
    return (p & 0xFFFFFFu) | alpha;
}
