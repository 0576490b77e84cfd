// The vertical resize pass: the intermediate's columns (rows of the target
// width) filtered to the target height; filtered alpha unpremultiplies the
// colours when the horizontal pass premultiplied them.
// @include resize_convolution.wgsli
// @include fma_exact.wgsli
// @include wide_sum.wgsli

const HORIZONTAL_PASS: bool = false;

var<private> column: u32;

fn source_index(first: u32, tap: u32) -> u32 {
    return (first + tap) * params.dst_w + column;
}

@compute @workgroup_size(16, 16, 1)
fn main(@builtin(global_invocation_id) id: vec3<u32>) {
    if (id.x >= params.dst_w || id.y >= params.dst_h) {
        return;
    }
    column = id.x;
    let w = window_of(id.y, params.dst_h);
    var result = 0u;
    if (is_typed()) {
        result = typed_sample(w, params.height == params.dst_h, id.y * params.dst_w + id.x);
    } else {
        var v = vec4<u32>(0u);
        for (var c = 0u; c < params.channels; c = c + 1u) {
            var sum = 0;
            for (var t = 0u; t < w.count; t = t + 1u) {
                sum = sum + channel_of(input[source_index(w.first, t)], c) * coefficients[w.weights + t];
            }
            v[c] = fixed_to_byte(sum);
        }
        let last = params.channels - 1u;
        if (params.premultiply != 0u && v[last] != 0u) {
            let a = v[last];
            v.x = min(v.x * 255u / a, 255u);
            if (params.channels == 4u) {
                v.y = min(v.y * 255u / a, 255u);
                v.z = min(v.z * 255u / a, 255u);
            }
        }
        result = pack_channels(v);
    }
    output[id.y * params.dst_w + id.x] = result;
}
