// Screen: 255 - floor((255 - x)(255 - y) / 255) per sample.
// @include byte_params.wgsli
// @include two_image.wgsli

fn f(x: u32, y: u32) -> u32 {
    return 255u - ((255u - x) * (255u - y)) / 255u;
}
