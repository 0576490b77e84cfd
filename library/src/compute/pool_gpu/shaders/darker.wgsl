// Darker: the smaller sample.
// @include byte_params.wgsli
// @include two_image.wgsli

fn f(x: u32, y: u32) -> u32 {
    return min(x, y);
}
