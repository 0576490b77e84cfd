// Subtract: the table is indexed by x + 255 - y, so it never goes below zero.
// @include chops_lookup.wgsli
// @include two_image.wgsli

fn f(x: u32, y: u32) -> u32 {
    return lookup(x + 255u - y);
}
