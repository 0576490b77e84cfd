// Colorize: the grey level of each pixel indexes the host's RGB table (alpha 255).
// A non-zero fourth word outside mode 9 reads the source as packed L bytes.
@group(0) @binding(0) var<storage, read> input: array<u32>;
@group(0) @binding(1) var<storage, read_write> output: array<u32>;
@group(0) @binding(2) var<storage, read> params: Params;
// @include byte_params.wgsli
// @include grey.wgsli
@group(0) @binding(3) var<storage, read> table: array<u32>;

fn pixel(p: u32, m: u32) -> u32 {
    return table[grey(p, m)] | 0xFF000000u;
}

@compute @workgroup_size(16, 16, 1)
fn main(@builtin(global_invocation_id) id: vec3<u32>) {
    if (id.x >= params.width || id.y >= params.height) {
        return;
    }
    let idx = id.y * params.width + id.x;
    if (params.mode == 9u && idx >= params.word_count) {
        return;
    }
    if (params.mode != 9u && params.word_count != 0u) {
        output[idx] = table[(input[idx / 4u] >> (8u * (idx % 4u))) & 0xFFu] | 0xFF000000u;
        return;
    }
    output[idx] = pixel(input[idx], params.mode);
}
