// PutAlphaData on RGBA words with packed L mask bytes: the colour bytes kept,
// the alpha byte replaced (0 past the mask's length).
struct Params {
    width: u32,
    height: u32,
    mask_byte_len: u32,
    _reserved: u32,
}
@group(0) @binding(0) var<storage, read> rgba: array<u32>;
@group(0) @binding(1) var<storage, read> mask: array<u32>;
@group(0) @binding(2) var<storage, read_write> output: array<u32>;
@group(0) @binding(3) var<storage, read> params: Params;
// @include put_alpha_mask.wgsli

@compute @workgroup_size(16, 16, 1)
fn main(@builtin(global_invocation_id) id: vec3<u32>) {
    if (id.x >= params.width || id.y >= params.height) {
        return;
    }
    let p = id.y * params.width + id.x;
    output[p] = (rgba[p] & 0x00FFFFFFu) | (mask_alpha(p) << 24u);
}
