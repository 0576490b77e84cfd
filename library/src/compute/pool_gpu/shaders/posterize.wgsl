// Posterize: keeps the top bits of each colour sample; alpha is never posterized.
@group(0) @binding(0) var<storage, read> input: array<u32>;
@group(0) @binding(1) var<storage, read_write> output: array<u32>;
@group(0) @binding(2) var<uniform> params: Params;

struct Params {
    width: u32,
    height: u32,
    mode: u32,
    word_count: u32,
    bits: u32,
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
    let keep = (0xFFu << (8u - params.bits)) & 0xFFu;
    if (m == 9u) {
        output[idx] = p & (keep * 0x01010101u);
        return;
    }
    var colour_mask = keep;
    if (m >= 2u) {
        colour_mask = colour_mask | (keep << 8u) | (keep << 16u);
    } else {
        colour_mask = colour_mask | 0xFFFF00u;
    }
    var a = 0xFF000000u;
    if (m == 1u || m == 3u) {
        a = p & 0xFF000000u;
    }
    output[idx] = (p & colour_mask) | a;
}
