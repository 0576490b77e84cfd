// The remap of the packed-L histogram chain: every byte of the ceil(w h / 4)
// words maps through byte 0 of its table entry (those past the last pixel too).
@group(0) @binding(0) var<storage, read> input: array<u32>;
@group(0) @binding(1) var<storage, read_write> output: array<u32>;
@group(0) @binding(2) var<storage, read> params: Params;
@group(0) @binding(3) var<storage, read> table: array<u32>;
// @include byte_table_word.wgsli

struct Params {
    width: u32,
    height: u32,
    mode: u32,
    word3: u32,
}

@compute @workgroup_size(256, 1, 1)
fn main(@builtin(global_invocation_id) id: vec3<u32>) {
    if (id.x >= (params.width * params.height + 3u) / 4u) {
        return;
    }
    output[id.x] = mapped_word(input[id.x]);
}
