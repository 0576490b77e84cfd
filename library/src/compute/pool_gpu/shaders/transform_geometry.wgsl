// Transform through a per-pixel geometry table the host computes in double
// precision, as the CPU does: output (x, y) reads record y * dst_w + x of 13
// words (kind, four tap columns, four tap row bases, two binary64 fractions).
// Kind 0 takes the fill, kind 2 writes 0, any other kind copies the source word
// at index word 1. Only nearest records are dispatched here: the host keeps the
// filtered samplers, whose double-precision sums the device cannot round alike.
@group(0) @binding(0) var<storage, read> input: array<u32>;
@group(0) @binding(1) var<storage, read> geometry: array<u32>;
@group(0) @binding(2) var<storage, read_write> output: array<u32>;
@group(0) @binding(3) var<uniform> params: Params;

struct Params {
    width: u32,
    height: u32,
    mode: u32,
    word3: u32,
    dst_w: u32,
    dst_h: u32,
    a: u32,
    b: u32,
    c: u32,
    d: u32,
    e: u32,
    f: u32,
    fill: u32,
    filter_code: u32,
    out_width: u32,
    out_height: u32,
}

// @include transform_fill.wgsli

@compute @workgroup_size(16, 16, 1)
fn main(@builtin(global_invocation_id) id: vec3<u32>) {
    if (id.x >= params.dst_w || id.y >= params.dst_h) {
        return;
    }
    let i = id.y * params.dst_w + id.x;
    let kind = geometry[13u * i];
    var word = 0u;
    if (kind == 0u) {
        word = outside();
    } else if (kind != 2u) {
        word = input[geometry[13u * i + 1u]];
    }
    output[i] = word;
}
