// Brightness on packed native bytes: each scaled sample becomes min(v * factor_int / 1000, 255).
@group(0) @binding(0) var<storage, read> input: array<u32>;
@group(0) @binding(1) var<storage, read_write> output: array<u32>;
@group(0) @binding(2) var<storage, read> params: Params;

struct Params {
    columns: u32,
    rows: u32,
    channels: u32,
    words: u32,
    factor_int: u32,
    byte_len: u32,
    active_channels: u32,
    _pad: u32,
}

@compute @workgroup_size(16, 16, 1)
fn main(@builtin(global_invocation_id) id: vec3<u32>) {
    if (id.x >= params.columns || id.y >= params.rows) {
        return;
    }
    let w = id.y * params.columns + id.x;
    if (w >= params.words) {
        return;
    }
    let word = input[w];
    var result = 0u;
    for (var k = 0u; k < 4u; k = k + 1u) {
        var v = (word >> (8u * k)) & 0xFFu;
        let s = 4u * w + k;
        if (s < params.byte_len && (params.active_channels == params.channels || s % params.channels < params.active_channels)) {
            v = min((v * params.factor_int) / 1000u, 255u);
        }
        result = result | (v << (8u * k));
    }
    output[w] = result;
}
