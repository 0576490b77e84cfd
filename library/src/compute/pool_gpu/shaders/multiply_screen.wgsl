// Multiply then Screen with the same second image in one pass; the multiply result is truncated before the screen reads it.
// @include byte_params.wgsli
// @include two_image.wgsli

fn f(x: u32, y: u32) -> u32 {
    let m = (x * y) / 255u;
    return 255u - ((255u - m) * (255u - y)) / 255u;
}
