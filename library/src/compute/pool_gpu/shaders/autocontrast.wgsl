// Autocontrast with a given linear map, in f32: each colour byte c becomes
// clamp(i32(c x scale + offset + 0.5), 0, 255); byte 3 is kept. Batches run the
// histogram chain instead, whose table reproduces the CPU's double arithmetic.
// @include one_image.wgsli

struct Params {
    width: u32,
    height: u32,
    mode: u32,
    word_count: u32,
    scale: f32,
    offset: f32,
}

fn mapped(c: u32) -> u32 {
    return u32(clamp(i32(f32(c) * params.scale + params.offset + 0.5), 0, 255));
}

fn pixel(p: u32, m: u32) -> u32 {
    if (m >= 2u) {
        return mapped(p & 0xFFu) | (mapped((p >> 8u) & 0xFFu) << 8u) | (mapped((p >> 16u) & 0xFFu) << 16u) |
               (p & 0xFF000000u);
    }
    return mapped(p & 0xFFu) | (p & 0xFFFFFF00u);
}
