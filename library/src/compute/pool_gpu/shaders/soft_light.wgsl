// SoftLight: the two weighted terms summed without clamping (the sum never exceeds 255).
// @include byte_params.wgsli
// @include two_image.wgsli

fn f(x: u32, y: u32) -> u32 {
    let screen = 255u - ((255u - x) * (255u - y)) / 255u;
    return ((255u - x) * x * y) / 65536u + (x * screen) / 255u;
}
