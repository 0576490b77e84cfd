// Pad of a native LA image onto its canvas, two [L, A] pixels to a word; the fill
// pixel is the fill's first and fourth bytes.
const PER_WORD: u32 = 2u;
const BYTES_PER_PIXEL: u32 = 2u;
// @include pad_params.wgsli
// @include pad_packed.wgsli

fn fill_pixel() -> u32 {
    return (params.fill & 0xFFu) | ((params.fill >> 16u) & 0xFF00u);
}
