// Image 1 where the mask is set and image 2 elsewhere, on the stored bytes of
// both images: each invocation owns one output word and blends its four bytes
// by the mask byte of the pixel each belongs to. Bytes past the image are 0.

struct Params {
    channels: u32,
    mask_channels: u32,
    mask_channel: u32,
    byte_length: u32,
    word_count: u32,
    groups_x: u32,
    _pad1: u32,
    _pad2: u32,
}

@group(0) @binding(0) var<storage, read> input_a: array<u32>;
@group(0) @binding(1) var<storage, read> input_b: array<u32>;
@group(0) @binding(2) var<storage, read> input_mask: array<u32>;
@group(0) @binding(3) var<storage, read_write> output: array<u32>;
@group(0) @binding(4) var<storage, read> params: Params;

fn byte_at(word: u32, lane: u32) -> u32 {
    return (word >> (8u * lane)) & 0xffu;
}

@compute @workgroup_size(64, 1, 1)
fn main(@builtin(global_invocation_id) id: vec3<u32>) {
    let w = id.x + id.y * params.groups_x * 64u;
    if (w >= params.word_count) {
        return;
    }
    let a = input_a[w];
    let c = input_b[w];
    var out = 0u;
    for (var lane = 0u; lane < 4u; lane = lane + 1u) {
        let b = 4u * w + lane;
        if (b >= params.byte_length) {
            break;
        }
        let k = (b / params.channels) * params.mask_channels + params.mask_channel;
        let m = byte_at(input_mask[k / 4u], k % 4u);
        let v = (byte_at(a, lane) * m + byte_at(c, lane) * (255u - m) + 127u) / 255u;
        out = out | (v << (8u * lane));
    }
    output[w] = out;
}
