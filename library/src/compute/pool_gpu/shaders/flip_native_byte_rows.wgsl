// A vertical flip of rows padded to whole words: output word o takes the same
// column word of the mirrored row.
@group(0) @binding(0) var<storage, read> input: array<u32>;
@group(0) @binding(1) var<storage, read_write> output: array<u32>;
@group(0) @binding(2) var<storage, read> params: Params;

struct Params {
    height: u32,
    words_per_row: u32,
    word_count: u32,
    groups_x: u32,
}

@compute @workgroup_size(64, 1, 1)
fn main(@builtin(workgroup_id) group: vec3<u32>, @builtin(local_invocation_id) local: vec3<u32>) {
    let o = (group.y * params.groups_x + group.x) * 64u + local.x;
    if (o >= params.word_count) {
        return;
    }
    let r = o / params.words_per_row;
    let c = o % params.words_per_row;
    output[o] = input[(params.height - 1u - r) * params.words_per_row + c];
}
