// Sharpness of native L bytes, one invocation per output word of four pixels:
// with word 3 set (width a multiple of 4, the row-aligned plan) invocation (x, y)
// owns word y x (width / 4) + x; otherwise word x + 16 x (workgroups in x) x y,
// its pixels addressed linearly. Bytes past the last pixel are 0.
const BYTES_PER_PIXEL: u32 = 1u;
// @include factor_params.wgsli
// @include blend_int.wgsli
// @include sharpness_native.wgsli

@compute @workgroup_size(16, 16, 1)
fn main(@builtin(global_invocation_id) id: vec3<u32>, @builtin(num_workgroups) groups: vec3<u32>) {
    let pixels = params.width * params.height;
    var word = id.x + 16u * groups.x * id.y;
    if (params.word_count != 0u) {
        if (id.x >= params.width / 4u || id.y >= params.height) {
            return;
        }
        word = id.y * (params.width / 4u) + id.x;
    }
    let first = 4u * word;
    if (first >= pixels) {
        return;
    }
    var out = 0u;
    for (var k = 0u; k < 4u && first + k < pixels; k = k + 1u) {
        let i = first + k;
        out = out | (sharpened(i % params.width, i / params.width, 0u) << (8u * k));
    }
    output[word] = out;
}
