// A point table on native RGB triples: R, G and B map through bytes 0, 1 and 2
// of the entry of their value.
struct Params {
    width: u32,
    height: u32,
    reserved: u32,
    word3: u32,
}
@group(0) @binding(3) var<storage, read> table: array<u32>;
// @include rgb_packed.wgsli
// @include rgb_store.wgsli
// @include rgb_each_pixel.wgsli
// @include native_rgb_groups.wgsli

fn rgb_value(x: u32, y: u32) -> u32 {
    let v = rgb_at(x, y, 0, 0);
    return packed_rgb(vec3<u32>(table[v.x] & 0xFFu, (table[v.y] >> 8u) & 0xFFu, (table[v.z] >> 16u) & 0xFFu));
}
