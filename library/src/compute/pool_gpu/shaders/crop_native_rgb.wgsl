// A crop of packed RGB bytes: each invocation owns four output pixels and the
// three words that hold them; pixels outside the source are zero.
// @include rgb_packed.wgsli
// @include rgb_store.wgsli

struct Params {
    source_width: u32,
    source_height: u32,
    left: u32,
    top: u32,
    output_width: u32,
    output_height: u32,
    source_transfer_bytes: u32,
    output_word_count: u32,
    output_pixel_groups: u32,
    pad0: u32,
    pad1: u32,
    pad2: u32,
}

fn cropped(q: u32) -> u32 {
    let p = params;
    if (p.output_width == 0u || q >= p.output_width * p.output_height || p.left >= p.source_width ||
        p.top >= p.source_height) {
        return 0u;
    }
    let row = q / p.output_width;
    let column = q % p.output_width;
    if (row >= p.output_height || row >= p.source_height - p.top || column >= p.source_width - p.left) {
        return 0u;
    }
    let s = (p.top + row) * p.source_width + p.left + column;
    if (3u * s >= p.source_transfer_bytes) {
        return 0u;
    }
    return load_rgb(s);
}

@compute @workgroup_size(64, 1, 1)
fn main(@builtin(global_invocation_id) id: vec3<u32>) {
    let g = id.x;
    if (g >= params.output_pixel_groups) {
        return;
    }
    var c = array<u32, 4>(0u, 0u, 0u, 0u);
    for (var k = 0u; k < 4u; k = k + 1u) {
        c[k] = cropped(4u * g + k);
    }
    store_four(g, c, params.output_word_count);
}
