// A Pad of packed HSV bytes that keeps the image's width: each invocation owns
// one group of four pixels (three words) of an output row, copied from the
// source row or filled with the colour's three bytes.
struct Params {
    width: u32,
    height: u32,
    mode: u32,
    _pad0: u32,
    resized_w: u32,
    resized_h: u32,
    channels: u32,
    premultiply: u32,
    dst_w: u32,
    dst_h: u32,
    fill: u32,
    offset_x: u32,
    offset_y: u32,
    _pad1: u32,
    _pad2: u32,
    _pad3: u32,
}
// @include rgb_packed.wgsli
// @include rgb_store.wgsli

@compute @workgroup_size(16, 16, 1)
fn main(@builtin(global_invocation_id) id: vec3<u32>) {
    let g = id.x;
    let y = id.y;
    if (y >= params.dst_h || g >= params.dst_w / 4u) {
        return;
    }
    let row_words = params.dst_w / 4u * 3u;
    let out = y * row_words + 3u * g;
    if (y >= params.offset_y && y - params.offset_y < params.resized_h) {
        let src = (y - params.offset_y) * (params.width / 4u * 3u) + 3u * g;
        output[out] = input[src];
        output[out + 1u] = input[src + 1u];
        output[out + 2u] = input[src + 2u];
        return;
    }
    let c = params.fill & 0xFFFFFFu;
    store_four(y * (params.dst_w / 4u) + g, array<u32, 4>(c, c, c, c), 0xFFFFFFFFu);
}
