// A paste through an "L" mask of 2-byte pixels; each invocation owns one
// output word.
// @include paste_axis.wgsli
// @include paste_native.wgsli

@compute @workgroup_size(64, 1, 1)
fn main(@builtin(global_invocation_id) id: vec3<u32>) {
    if (id.x >= params.word_count) {
        return;
    }
    output[id.x] = pasted_word(id.x, 2u, true);
}
