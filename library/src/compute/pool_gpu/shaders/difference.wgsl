// Difference: the larger sample minus the smaller.
@group(0) @binding(0) var<storage, read> input_a: array<u32>;
@group(0) @binding(1) var<storage, read> input_b: array<u32>;
@group(0) @binding(2) var<storage, read_write> output: array<u32>;
@group(0) @binding(3) var<uniform> params: Params;

struct Params {
    width: u32,
    height: u32,
    mode: u32,
    word_count: u32,
}

fn f(x: u32, y: u32) -> u32 {
    return max(x, y) - min(x, y);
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
    let pa = input_a[idx];
    let pb = input_b[idx];
    var g = (pa >> 8u) & 0xFFu;
    var b = (pa >> 16u) & 0xFFu;
    var a = 255u;
    let r = f(pa & 0xFFu, pb & 0xFFu);
    if (m >= 2u) {
        g = f((pa >> 8u) & 0xFFu, (pb >> 8u) & 0xFFu);
        b = f((pa >> 16u) & 0xFFu, (pb >> 16u) & 0xFFu);
    }
    if (m == 1u || m == 3u || m == 4u || m == 9u) {
        a = f(pa >> 24u, pb >> 24u);
    }
    output[idx] = r | (g << 8u) | (b << 16u) | (a << 24u);
}
