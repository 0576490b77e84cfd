// A paste of RGBA pixels through an "L" mask; each invocation owns one pixel,
// on a two-dimensional grid of `workgroups_x` (slot 9) groups a row.
// @include paste_axis.wgsli
// @include paste_native.wgsli

@compute @workgroup_size(64, 1, 1)
fn main(@builtin(global_invocation_id) id: vec3<u32>) {
    let w = id.x + id.y * params.slot_9 * 64u;
    if (w >= params.word_count || w >= params.destination_pixels) {
        return;
    }
    output[w] = pasted_word(w, 4u, true);
}
