// ExtractBand into packed L: each invocation writes one word of four samples;
// the bytes past the last pixel are zero. Word 3 set: the input is the image's
// own bytes, four to a word.
struct Params {
    width: u32,
    height: u32,
    mode: u32,
    native_bytes: u32,
    channel: u32,
}
@group(0) @binding(0) var<storage, read> input: array<u32>;
@group(0) @binding(1) var<storage, read_write> output: array<u32>;
@group(0) @binding(2) var<uniform> params: Params;

fn sample(i: u32) -> u32 {
    if (params.native_bytes != 0u) {
        let n = select(4u, params.mode + 1u, params.mode <= 2u);
        let at = i * n + params.channel;
        return (input[at / 4u] >> (8u * (at % 4u))) & 0xFFu;
    }
    // LA keeps its alpha in byte 3 of the transport word.
    let byte = select(params.channel, 3u, params.mode == 1u && params.channel == 1u);
    return (input[i] >> (8u * byte)) & 0xFFu;
}

@compute @workgroup_size(64, 1, 1)
fn main(@builtin(global_invocation_id) id: vec3<u32>, @builtin(num_workgroups) groups: vec3<u32>) {
    let word = id.y * groups.x * 64u + id.x;
    let pixels = params.width * params.height;
    if (word >= pixels / 4u + select(0u, 1u, pixels % 4u != 0u)) {
        return;
    }
    var result = 0u;
    for (var k = 0u; k < 4u; k = k + 1u) {
        let i = 4u * word + k;
        if (i < pixels) {
            result = result | (sample(i) << (8u * k));
        }
    }
    output[word] = result;
}
