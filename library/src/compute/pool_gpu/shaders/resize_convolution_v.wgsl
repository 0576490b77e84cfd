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

// Packed L or LA rows of whole words: one intermediate word a tap, its bytes
// summed apart with the tap's weight; LA unpremultiplies each luma byte.
fn packed_main(x: u32, y: u32) {
    let p = pixels_per_word();
    let row_words = packed_row_words();
    if (x >= row_words || y >= params.dst_h) {
        return;
    }
    let w = window_of(y, params.dst_h);
    let lanes = min(p, params.dst_w - x * p);
    let bytes = lanes * params.channels;
    var v = vec4<u32>(0u);
    for (var b = 0u; b < bytes; b = b + 1u) {
        var sum = 0;
        for (var t = 0u; t < w.count; t = t + 1u) {
            let word = input[(w.first + t) * row_words + x];
            sum = sum + i32((word >> (8u * b)) & 0xFFu) * coefficients[w.weights + t];
        }
        v[b] = fixed_to_byte(sum);
    }
    if (params.channels == 2u && params.premultiply != 0u) {
        for (var lane = 0u; lane < lanes; lane = lane + 1u) {
            let a = v[2u * lane + 1u];
            if (a != 0u) {
                v[2u * lane] = min(v[2u * lane] * 255u / a, 255u);
            }
        }
    }
    output[y * row_words + x] = v.x | (v.y << 8u) | (v.z << 16u) | (v.w << 24u);
}

@compute @workgroup_size(16, 16, 1)
fn main(@builtin(global_invocation_id) id: vec3<u32>) {
    if (params.word3 == NATIVE_COVER_PACKED_OUTPUT) {
        packed_main(id.x, id.y);
        return;
    }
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
