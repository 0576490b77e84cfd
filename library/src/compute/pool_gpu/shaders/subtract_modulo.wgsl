// SubtractModulo: (x + 256 - y) mod 256.
// @include byte_params.wgsli
// @include two_image.wgsli

fn f(x: u32, y: u32) -> u32 {
    return (x + 256u - y) & 0xFFu;
}
