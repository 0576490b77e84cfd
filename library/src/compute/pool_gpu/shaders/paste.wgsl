// Paste on the transport words: destination pixels inside the pasted box take
// the source pixel, blended by its mask weight where there is a mask.
// paste_flags: 1 the mask is "RGBa" (the source is added to the weighted
// destination, modulo 256); 4 the mask is bilevel (16-bit samples are taken
// or kept whole); 8 a zero weight keeps the destination even for an "RGBa"
// mask, as the host's converting rows do.
struct Params {
    width: u32,
    height: u32,
    mode: u32,
    paste_flags: u32,
    src_w: u32,
    src_h: u32,
    paste_x: i32,
    paste_y: i32,
    has_mask: u32,
    mask_alpha: u32,
}
@group(0) @binding(0) var<storage, read> input_dst: array<u32>;
@group(0) @binding(1) var<storage, read> input_src: array<u32>;
@group(0) @binding(2) var<storage, read> input_mask: array<u32>;
@group(0) @binding(3) var<storage, read_write> output: array<u32>;
@group(0) @binding(4) var<storage, read> params: Params;
// @include paste_axis.wgsli

fn div255(v: u32) -> u32 {
    return ((v >> 8u) + v) >> 8u;
}

fn blend(s: u32, d: u32, m: u32) -> u32 {
    if ((params.paste_flags & 1u) != 0u) {
        return (div255(d * (255u - m) + 128u) + s) & 0xFFu;
    }
    return (s * m + d * (255u - m) + 127u) / 255u;
}

fn blend_byte(s: u32, d: u32, m: u32, shift: u32) -> u32 {
    return blend((s >> shift) & 0xFFu, (d >> shift) & 0xFFu, m) << shift;
}

// A 16-bit sample (the word's low half) blended whole.
fn blend_sample(s: u32, d: u32, m: u32) -> u32 {
    let sv = s & 0xFFFFu;
    let dv = d & 0xFFFFu;
    if ((params.paste_flags & 4u) != 0u) {
        return select(d, s, m != 0u);
    }
    if ((params.paste_flags & 1u) != 0u) {
        return (sv + div255(dv * (255u - m) + 128u)) & 0xFFFFu;
    }
    return (sv * m + dv * (255u - m) + 127u) / 255u;
}

@compute @workgroup_size(16, 16, 1)
fn main(@builtin(global_invocation_id) id: vec3<u32>) {
    if (id.x >= params.width || id.y >= params.height) {
        return;
    }
    let idx = id.y * params.width + id.x;
    let d = input_dst[idx];
    let sx = paste_axis(id.x, params.paste_x);
    let sy = paste_axis(id.y, params.paste_y);
    if (!sx.covered || !sy.covered || sx.index >= params.src_w || sy.index >= params.src_h) {
        output[idx] = d;
        return;
    }
    let si = sy.index * params.src_w + sx.index;
    let s = input_src[si];
    var m = 255u;
    if (params.has_mask != 0u) {
        let mw = input_mask[si];
        m = select(mw & 0xFFu, mw >> 24u, params.mask_alpha != 0u);
    }
    let mode = params.mode;
    if (mode == 5u) {
        output[idx] = blend_sample(s, d, m);
        return;
    }
    if (m == 0u && (params.paste_flags & 8u) != 0u) {
        output[idx] = d;
        return;
    }
    var out = blend_byte(s, d, m, 0u) | (d & 0xFFFFFF00u);
    // I and F words are one sample of four bytes.
    let wide = mode == 7u || mode == 8u;
    if (mode == 2u || mode == 3u || mode == 4u || mode == 6u || wide) {
        out = (out & 0xFF0000FFu) | blend_byte(s, d, m, 8u) | blend_byte(s, d, m, 16u);
    }
    if (mode == 1u || mode == 3u || mode == 4u || mode == 6u || wide) {
        out = (out & 0x00FFFFFFu) | blend_byte(s, d, m, 24u);
    }
    output[idx] = out;
}
