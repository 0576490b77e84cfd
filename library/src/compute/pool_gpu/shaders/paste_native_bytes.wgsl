// An unmasked paste of a same-layout image of 1 to 4 bytes a pixel; each
// invocation owns one output word.
// @include paste_axis.wgsli
// @include paste_native.wgsli
// @include channel_divide.wgsli

@compute @workgroup_size(64, 1, 1)
fn main(@builtin(workgroup_id) group: vec3<u32>, @builtin(num_workgroups) groups: vec3<u32>,
        @builtin(local_invocation_index) local: u32) {
    let w = (group.y * groups.x + group.x) * 64u + local;
    if (w >= params.word_count) {
        return;
    }
    // The first byte's pixel and row are divided out once; the other lanes
    // step from them.
    let channels = params.slot_6;
    let paste_x = bitcast<i32>(params.slot_8);
    let paste_y = bitcast<i32>(params.slot_9);
    let first = 4u * w;
    var pixel = divide_by_channels(first, channels);
    var c = first - pixel * channels;
    var y = pixel / params.width;
    var x = pixel - y * params.width;
    var out = 0u;
    for (var lane = 0u; lane < 4u; lane = lane + 1u) {
        var value = 0u;
        if (pixel < params.destination_pixels) {
            let sx = paste_axis(x, paste_x);
            let sy = paste_axis(y, paste_y);
            if (sx.covered && sy.covered && sx.index < params.source_width && sy.index < params.source_height) {
                value = source_byte(channels * (sy.index * params.source_width + sx.index) + c);
            } else {
                value = destination_byte(first + lane);
            }
        }
        out = out | (value << (8u * lane));
        c = c + 1u;
        if (c == channels) {
            c = 0u;
            pixel = pixel + 1u;
            x = x + 1u;
            if (x == params.width) {
                x = 0u;
                y = y + 1u;
            }
        }
    }
    output[w] = out;
}
