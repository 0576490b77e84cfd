// An unmasked paste of a same-layout image of 1 to 4 bytes a pixel; each
// invocation owns one output word.
// @include paste_axis.wgsli
// @include paste_native.wgsli

@compute @workgroup_size(64, 1, 1)
fn main(@builtin(workgroup_id) group: vec3<u32>, @builtin(num_workgroups) groups: vec3<u32>,
        @builtin(local_invocation_index) local: u32) {
    let w = (group.y * groups.x + group.x) * 64u + local;
    if (w >= params.word_count) {
        return;
    }
    output[w] = pasted_word(w, params.slot_6, false);
}
