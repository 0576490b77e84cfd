// Contrast of the batch's first operation: the host builds its table from the
// input image's mean (the CPU's own table) and sends it as the auxiliary words.
@group(0) @binding(0) var<storage, read> input: array<u32>;
@group(0) @binding(1) var<storage, read> table: array<u32>;
@group(0) @binding(2) var<storage, read_write> output: array<u32>;
@group(0) @binding(3) var<storage, read> params: Params;
// @include byte_params.wgsli
// @include table_pixel.wgsli

@compute @workgroup_size(16, 16, 1)
fn main(@builtin(global_invocation_id) id: vec3<u32>) {
    if (id.x >= params.width || id.y >= params.height) {
        return;
    }
    let idx = id.y * params.width + id.x;
    output[idx] = table_pixel(input[idx], params.mode);
}
