// Image.composite: image A blended over image B by the mask's weight where
// A covers B; B elsewhere. The output has B's size; A and the mask share A's.
struct Params {
    width: u32,
    height: u32,
    mode: u32,
    _pad: u32,
    mask_alpha: u32,
    dst_width: u32,
    dst_height: u32,
}
@group(0) @binding(0) var<storage, read> input_a: array<u32>;
@group(0) @binding(1) var<storage, read> input_b: array<u32>;
@group(0) @binding(2) var<storage, read> input_mask: array<u32>;
@group(0) @binding(3) var<storage, read_write> output: array<u32>;
@group(0) @binding(4) var<storage, read> params: Params;

fn blend(a: u32, b: u32, m: u32, shift: u32) -> u32 {
    return (((a >> shift) & 0xFFu) * m + ((b >> shift) & 0xFFu) * (255u - m) + 127u) / 255u;
}

@compute @workgroup_size(16, 16, 1)
fn main(@builtin(global_invocation_id) id: vec3<u32>) {
    if (id.x >= params.dst_width || id.y >= params.dst_height) {
        return;
    }
    let idx = id.y * params.dst_width + id.x;
    let b = input_b[idx];
    if (id.x >= params.width || id.y >= params.height) {
        output[idx] = b;
        return;
    }
    let ai = id.y * params.width + id.x;
    let a = input_a[ai];
    let mw = input_mask[ai];
    let m = select(mw & 0xFFu, mw >> 24u, params.mask_alpha == 1u);
    let mode = params.mode;
    let r = blend(a, b, m, 0u);
    var g = r;
    var bl = r;
    if (mode == 2u || mode == 3u || mode == 4u || mode == 6u) {
        g = blend(a, b, m, 8u);
        bl = blend(a, b, m, 16u);
    }
    var alpha = 255u;
    if (mode == 1u || mode == 3u || mode == 4u) {
        alpha = blend(a, b, m, 24u);
    }
    output[idx] = r | (g << 8u) | (bl << 16u) | (alpha << 24u);
}
