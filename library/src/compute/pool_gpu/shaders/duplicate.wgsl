// Duplicate: copies each pixel; the layouts without alpha get an opaque alpha byte.
@group(0) @binding(0) var<storage, read> input: array<u32>;
@group(0) @binding(1) var<storage, read_write> output: array<u32>;
@group(0) @binding(2) var<uniform> params: Params;

struct Params {
    width: u32,
    height: u32,
    mode: u32,
    word_count: u32,
}

@compute @workgroup_size(16, 16, 1)
fn main(@builtin(global_invocation_id) id: vec3<u32>) {
    if (id.x >= params.width || id.y >= params.height) {
        return;
    }
    let idx = id.y * params.width + id.x;
    let m = params.mode;
    if (m == 9u && idx >= params.word_count) {
        return;
    }
    let p = input[idx];
    if (m == 9u || m == 1u || m == 3u || m == 4u || m == 5u || m == 7u || m == 8u) {
        output[idx] = p;
        return;
    }
    output[idx] = p | 0xFF000000u;
}
