// A point table on native L bytes: each byte of the first word_count words maps
// through byte 0 of its table entry.
@group(0) @binding(0) var<storage, read> input: array<u32>;
@group(0) @binding(1) var<storage, read_write> output: array<u32>;
@group(0) @binding(2) var<storage, read> params: Params;
@group(0) @binding(3) var<storage, read> table: array<u32>;
// @include byte_table_word.wgsli

struct Params {
    word_count: u32,
    reserved0: u32,
    reserved1: u32,
    reserved2: u32,
}

@compute @workgroup_size(256, 1, 1)
fn main(@builtin(global_invocation_id) id: vec3<u32>) {
    if (id.x >= params.word_count) {
        return;
    }
    output[id.x] = mapped_word(input[id.x]);
}
