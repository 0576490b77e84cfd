// HardLight: the multiply or screen half chosen by the second sample, divided by 127.
// @include byte_params.wgsli
// @include two_image.wgsli

fn f(x: u32, y: u32) -> u32 {
    if (y < 128u) {
        return (x * y) / 127u;
    }
    return 255u - ((255u - y) * (255u - x)) / 127u;
}
