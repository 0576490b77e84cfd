// Posterize: keeps the top bits of each colour sample; alpha is never posterized.
// @include one_image.wgsli

struct Params {
    width: u32,
    height: u32,
    mode: u32,
    word_count: u32,
    bits: u32,
}

fn pixel(p: u32, m: u32) -> u32 {
    let keep = (0xFFu << (8u - params.bits)) & 0xFFu;
    if (m == 9u) {
        return p & (keep * 0x01010101u);
    }
    var colour_mask = keep | 0xFFFF00u;
    if (m >= 2u) {
        colour_mask = keep | (keep << 8u) | (keep << 16u);
    }
    var a = 0xFF000000u;
    if (m == 1u || m == 3u) {
        a = p & 0xFF000000u;
    }
    return (p & colour_mask) | a;
}
