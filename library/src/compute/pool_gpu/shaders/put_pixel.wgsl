// PutPixel: the invocation at (x, y) writes the colour's bytes the layout
// stores; every other pixel is copied.
struct Params {
    width: u32,
    height: u32,
    mode: u32,
    _pad: u32,
    x: u32,
    y: u32,
    color: u32,
}
@group(0) @binding(0) var<storage, read> input: array<u32>;
@group(0) @binding(1) var<storage, read_write> output: array<u32>;
@group(0) @binding(2) var<storage, read> params: Params;

@compute @workgroup_size(16, 16, 1)
fn main(@builtin(global_invocation_id) id: vec3<u32>) {
    if (id.x >= params.width || id.y >= params.height) {
        return;
    }
    let idx = id.y * params.width + id.x;
    let p = input[idx];
    if (id.x != params.x || id.y != params.y) {
        output[idx] = p;
        return;
    }
    let m = params.mode;
    var mask = 0xFFu;
    if (m >= 2u) {
        mask = mask | 0xFFFF00u;
    }
    if (m == 1u || m == 3u || m == 4u || m == 6u || m == 7u || m == 8u) {
        mask = mask | 0xFF000000u;
    }
    output[idx] = (params.color & mask) | (p & ~mask);
}
