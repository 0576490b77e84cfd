// A paste of 3-byte pixels through an "L" mask; each invocation owns four
// pixels and the three output words that hold them.
// @include paste_axis.wgsli
// @include paste_native.wgsli

@compute @workgroup_size(64, 1, 1)
fn main(@builtin(global_invocation_id) id: vec3<u32>) {
    if (4u * id.x >= params.destination_pixels) {
        return;
    }
    for (var k = 0u; k < 3u; k = k + 1u) {
        let w = 3u * id.x + k;
        if (w < params.word_count) {
            output[w] = pasted_word(w, 3u, true);
        }
    }
}
