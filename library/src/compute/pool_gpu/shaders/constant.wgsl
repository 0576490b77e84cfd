// Constant into packed L: every word, the last partial one included, holds the
// value four times.
struct Params {
    width: u32,
    height: u32,
    mode: u32,
    _pad: u32,
    value: u32,
}
@group(0) @binding(0) var<storage, read_write> output: array<u32>;
@group(0) @binding(1) var<storage, read> params: Params;

@compute @workgroup_size(64, 1, 1)
fn main(@builtin(global_invocation_id) id: vec3<u32>, @builtin(num_workgroups) groups: vec3<u32>) {
    let word = id.y * groups.x * 64u + id.x;
    let pixels = params.width * params.height;
    if (word >= pixels / 4u + select(0u, 1u, pixels % 4u != 0u)) {
        return;
    }
    output[word] = (params.value & 0xFFu) * 0x01010101u;
}
