// An RGB image pasted into an RGBA one: covered pixels take the source's
// three bytes and alpha 255, the others keep their word. Word 5 of the block
// is the number of workgroups a grid row.
// @include paste_axis.wgsli
// @include paste_native.wgsli

@compute @workgroup_size(64, 1, 1)
fn main(@builtin(workgroup_id) group: vec3<u32>, @builtin(local_invocation_id) local: vec3<u32>) {
    let pixel = (group.y * params.word_count + group.x) * 64u + local.x;
    if (pixel >= params.destination_pixels) {
        return;
    }
    let source = paste_source(pixel, bitcast<i32>(params.slot_6), bitcast<i32>(params.slot_7));
    if (!source.covered) {
        output[pixel] = input_destination[pixel];
        return;
    }
    let k = 3u * source.index;
    output[pixel] = source_byte(k) | (source_byte(k + 1u) << 8u) | (source_byte(k + 2u) << 16u) | 0xff000000u;
}
