// A point table on native RGB triples: each band's byte maps through its byte of
// the table entry (bytes 0, 1 and 2).
const BYTES_PER_PIXEL: u32 = 3u;
// @include native_bytes.wgsli
// @include rgb_packed.wgsli
@group(0) @binding(3) var<storage, read> table: array<u32>;

struct Params {
    width: u32,
    height: u32,
    reserved: u32,
    word3: u32,
}

fn value(x: u32, y: u32, c: u32) -> u32 {
    return (table[sample(x, y, c)] >> (8u * c)) & 0xFFu;
}
