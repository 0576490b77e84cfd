// Pad of a native L image onto its canvas, four pixels to a word (0 past the last).
const PER_WORD: u32 = 4u;
const BYTES_PER_PIXEL: u32 = 1u;
// @include pad_params.wgsli
// @include pad_packed.wgsli

fn fill_pixel() -> u32 {
    return params.fill & 0xFFu;
}
