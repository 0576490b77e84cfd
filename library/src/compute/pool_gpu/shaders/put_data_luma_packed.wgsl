// PutData on native L bytes, one word (four samples) per invocation: samples
// inside the data come from it, samples past the image are zero, and the rest
// keep the input's bytes.
@group(0) @binding(0) var<storage, read> input: array<u32>;
@group(0) @binding(1) var<storage, read> data: array<u32>;
@group(0) @binding(2) var<storage, read_write> output: array<u32>;
@group(0) @binding(3) var<storage, read> params: Params;

struct Params {
    word_count: u32,
    reserved0: u32,
    reserved1: u32,
    image_len: u32,
    data_len: u32,
    reserved2: u32,
}

@compute @workgroup_size(256, 1, 1)
fn main(@builtin(global_invocation_id) id: vec3<u32>) {
    let w = id.x;
    if (w >= params.word_count) {
        return;
    }
    let first = 4u * w;
    // The input is read only where a sample of the image lies past the data.
    var kept = 0u;
    if (params.data_len < params.image_len && first + 4u > params.data_len) {
        kept = input[w];
    }
    var fresh = 0u;
    if (first < params.data_len) {
        fresh = data[w];
    }
    var out = 0u;
    for (var k = 0u; k < 4u; k = k + 1u) {
        let s = first + k;
        let byte = select(kept, fresh, s < params.data_len);
        if (s < params.image_len) {
            out = out | (byte & (0xFFu << (8u * k)));
        }
    }
    output[w] = out;
}
