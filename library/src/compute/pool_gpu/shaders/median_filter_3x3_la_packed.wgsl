// The 3 x 3 median of native LA bytes, L and A apart, two pixels to a word.
const BYTES_PER_PIXEL: u32 = 2u;
// @include native_bytes.wgsli
// @include native_packed.wgsli
// @include rank_packed.wgsli

fn value(x: u32, y: u32, c: u32) -> u32 {
    return ranked(x, y, c, 1, 4u);
}
