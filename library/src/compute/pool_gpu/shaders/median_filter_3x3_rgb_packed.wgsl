// The 3 x 3 median of native RGB triples, each channel on its own.
const BYTES_PER_PIXEL: u32 = 3u;
// @include native_bytes.wgsli
// @include rank_packed.wgsli
// @include native_rgb_groups.wgsli

fn value(x: u32, y: u32, c: u32) -> u32 {
    return ranked(x, y, c, 1, 4u);
}
