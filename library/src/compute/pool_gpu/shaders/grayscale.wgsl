// Grayscale into packed L: each invocation writes one word of four grey levels;
// the bytes past the last pixel are zero.
@group(0) @binding(0) var<storage, read> input: array<u32>;
@group(0) @binding(1) var<storage, read_write> output: array<u32>;
@group(0) @binding(2) var<uniform> params: Params;
// @include byte_params.wgsli
// @include grey.wgsli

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
            result = result | (grey(input[i], params.mode) << (8u * k));
        }
    }
    output[word] = result;
}
