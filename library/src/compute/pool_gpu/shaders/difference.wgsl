// Difference: the larger sample minus the smaller.
// @include byte_params.wgsli
// @include two_image.wgsli

fn f(x: u32, y: u32) -> u32 {
    return max(x, y) - min(x, y);
}
