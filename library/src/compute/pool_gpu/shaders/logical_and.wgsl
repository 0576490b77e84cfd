// LogicalAnd: 255 where both samples are non-zero, else 0.
// @include byte_params.wgsli
// @include two_image.wgsli

fn f(x: u32, y: u32) -> u32 {
    return select(0u, 255u, x != 0u && y != 0u);
}
