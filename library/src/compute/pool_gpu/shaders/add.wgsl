// Add: the table entry of the sum of the two samples.
// @include chops_lookup.wgsli
// @include two_image.wgsli

fn f(x: u32, y: u32) -> u32 {
    return lookup(x + y);
}
