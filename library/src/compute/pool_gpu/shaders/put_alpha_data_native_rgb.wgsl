// PutAlphaData on packed RGB bytes with packed L mask bytes: one RGBA word per
// pixel; bytes past either length read as 0.
struct Params {
    width: u32,
    height: u32,
    rgb_byte_len: u32,
    mask_byte_len: u32,
}
@group(0) @binding(0) var<storage, read> rgb: array<u32>;
@group(0) @binding(1) var<storage, read> mask: array<u32>;
@group(0) @binding(2) var<storage, read_write> output: array<u32>;
@group(0) @binding(3) var<storage, read> params: Params;
// @include put_alpha_mask.wgsli

fn rgb_byte(k: u32) -> u32 {
    if (k >= params.rgb_byte_len) {
        return 0u;
    }
    return (rgb[k / 4u] >> (8u * (k % 4u))) & 0xFFu;
}

@compute @workgroup_size(16, 16, 1)
fn main(@builtin(global_invocation_id) id: vec3<u32>) {
    if (id.x >= params.width || id.y >= params.height) {
        return;
    }
    let p = id.y * params.width + id.x;
    let s = 3u * p;
    output[p] = rgb_byte(s) | (rgb_byte(s + 1u) << 8u) | (rgb_byte(s + 2u) << 16u) | (mask_alpha(p) << 24u);
}
