// PutAlpha of a constant on stored LA (or PA) bytes, two pixels a word over a
// matrix of `columns` x `rows` words: the band bytes kept, the alpha bytes set.
struct Params {
    columns: u32,
    rows: u32,
    mode: u32,
    words: u32,
    alpha: u32,
}
@group(0) @binding(0) var<storage, read> input: array<u32>;
@group(0) @binding(1) var<storage, read_write> output: array<u32>;
@group(0) @binding(2) var<storage, read> params: Params;

@compute @workgroup_size(16, 16, 1)
fn main(@builtin(global_invocation_id) id: vec3<u32>) {
    if (id.x >= params.columns || id.y >= params.rows) {
        return;
    }
    let w = id.y * params.columns + id.x;
    if (w >= params.words) {
        return;
    }
    output[w] = (input[w] & 0x00FF00FFu) | ((params.alpha & 0xFFu) * 0x01000100u);
}
