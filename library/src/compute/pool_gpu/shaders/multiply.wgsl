// Multiply: floor(x * y / 255) per sample.
// @include byte_params.wgsli
// @include two_image.wgsli

fn f(x: u32, y: u32) -> u32 {
    return (x * y) / 255u;
}
