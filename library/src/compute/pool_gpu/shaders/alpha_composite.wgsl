// AlphaComposite: the source composited over the destination, which is updated in place.
@group(0) @binding(0) var<storage, read> input_src: array<u32>;
@group(0) @binding(1) var<storage, read_write> output_dst: array<u32>;
@group(0) @binding(2) var<storage, read> params: Params;

// @include alpha_over.wgsli

// An LA pixel (L in byte 0, A in byte 1) as the R and alpha of an RGBA word, and back.
fn la_word(p: u32) -> u32 {
    return (p & 0xFFu) | ((p >> 8u) << 24u);
}

fn la_pixel(w: u32) -> u32 {
    return (w & 0xFFu) | ((w >> 24u) << 8u);
}

@compute @workgroup_size(16, 16, 1)
fn main(@builtin(global_invocation_id) id: vec3<u32>) {
    if (id.x >= params.width || id.y >= params.height) {
        return;
    }
    let idx = id.y * params.width + id.x;
    if (idx >= select(0xFFFFFFFFu, params._pad, params._pad != 0u)) {
        return;
    }
    let src = input_src[idx];
    let dst = output_dst[idx];
    let m = params.mode;
    // Every layout is computed and one selected.
    let low = la_pixel(over(la_word(src & 0xFFFFu), la_word(dst & 0xFFFFu)));
    let high = la_pixel(over(la_word(src >> 16u), la_word(dst >> 16u)));
    let c = over(src, dst);
    var mask = 0xFFu;
    mask = select(mask, mask | 0xFFFF00u, m >= 2u);
    mask = select(mask, mask | 0xFF000000u, m == 1u || m == 3u);
    output_dst[idx] = select((c & mask) | (dst & ~mask), low | (high << 16u), m == 9u);
}
