// Sharpness of native LA bytes into transport words (L, L, L, A): L blended,
// alpha kept.
const BYTES_PER_PIXEL: u32 = 2u;
// @include factor_params.wgsli
// @include blend_int.wgsli
// @include sharpness_native.wgsli

@compute @workgroup_size(16, 16, 1)
fn main(@builtin(global_invocation_id) id: vec3<u32>) {
    if (id.x >= params.width || id.y >= params.height) {
        return;
    }
    let l = sharpened(id.x, id.y, 0u);
    output[id.y * params.width + id.x] = l * 0x010101u | (native_sample(id.x, id.y, 1u) << 24u);
}
