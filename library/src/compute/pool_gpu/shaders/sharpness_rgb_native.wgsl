// Sharpness of native RGB triples into opaque transport words.
const BYTES_PER_PIXEL: u32 = 3u;
// @include factor_params.wgsli
// @include blend_int.wgsli
// @include sharpness_native.wgsli

@compute @workgroup_size(16, 16, 1)
fn main(@builtin(global_invocation_id) id: vec3<u32>) {
    if (id.x >= params.width || id.y >= params.height) {
        return;
    }
    output[id.y * params.width + id.x] = sharpened(id.x, id.y, 0u) | (sharpened(id.x, id.y, 1u) << 8u) |
                                         (sharpened(id.x, id.y, 2u) << 16u) | 0xFF000000u;
}
