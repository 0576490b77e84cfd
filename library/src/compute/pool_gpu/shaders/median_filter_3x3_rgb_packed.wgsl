// The 3 x 3 median of native RGB triples, each channel on its own.
// @include rank_rgb.wgsli
// @include rgb_packed.wgsli
// @include rgb_store.wgsli
// @include rgb_each_pixel.wgsli
// @include native_rgb_groups.wgsli

fn rgb_value(x: u32, y: u32) -> u32 {
    return ranked_rgb(x, y, 4u);
}
