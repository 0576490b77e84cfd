// Solarize: each processed sample at or above the threshold becomes 255 - v (threshold 0 inverts).
@group(0) @binding(0) var<storage, read> input: array<u32>;
@group(0) @binding(1) var<storage, read_write> output: array<u32>;
@group(0) @binding(2) var<uniform> params: Params;

struct Params {
    width: u32,
    height: u32,
    mode: u32,
    word_count: u32,
    threshold: u32,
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
    let r = solarize(p & 0xFFu);
    var g = (p >> 8u) & 0xFFu;
    var b = (p >> 16u) & 0xFFu;
    var a = 255u;
    if (m >= 2u) {
        g = solarize(g);
        b = solarize(b);
    }
    if (m == 9u) {
        a = solarize(p >> 24u);
    } else if (m == 1u || m == 3u) {
        a = p >> 24u;
    }
    output[idx] = r | (g << 8u) | (b << 16u) | (a << 24u);
}

fn solarize(v: u32) -> u32 {
    return select(v, 255u - v, v >= params.threshold);
}
