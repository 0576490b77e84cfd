// A point table on native RGB triples: R, G and B map through bytes 0, 1 and 2
// of the entry of their value.
const BYTES_PER_PIXEL: u32 = 3u;
struct Params {
    width: u32,
    height: u32,
    reserved: u32,
    word3: u32,
}
@group(0) @binding(3) var<storage, read> table: array<u32>;
// @include native_bytes.wgsli
// @include native_rgb_groups.wgsli

fn value(x: u32, y: u32, c: u32) -> u32 {
    return (table[sample(x, y, c)] >> (8u * c)) & 0xFFu;
}
