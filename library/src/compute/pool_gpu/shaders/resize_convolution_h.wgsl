// The horizontal resize pass: every source row (from the first row the vertical
// table reads, for a boxed resize) filtered to the target width.
// @include resize_convolution.wgsli
// @include fma_exact.wgsli
// @include wide_sum.wgsli
// @include tile_reducer.wgsli

const HORIZONTAL_PASS: bool = true;

var<private> source_row: u32;

fn source_index(first: u32, tap: u32) -> u32 {
    return source_row * params.width + first + tap;
}

fn native_packed() -> bool {
    return params.word3 >= NATIVE_COVER_PACKED_OUTPUT;
}

// Channel c of source pixel i: a transport word's channel, or byte
// (pixel x channels + c) of native packed input.
fn raw_channel(i: u32, c: u32) -> i32 {
    let pixel = source_row * params.width + i;
    if (native_packed()) {
        let b = pixel * params.channels + c;
        return i32((input[b / 4u] >> (8u * (b % 4u))) & 0xFFu);
    }
    return channel_of(input[pixel], c);
}

// Channel c of source pixel i, premultiplied by its alpha when asked (not alpha itself).
fn source_channel(i: u32, c: u32) -> i32 {
    let v = raw_channel(i, c);
    if (params.premultiply == 0u || c + 1u == params.channels) {
        return v;
    }
    return (v * raw_channel(i, params.channels - 1u) + 127) / 255;
}

@compute @workgroup_size(16, 16, 1)
fn main(@builtin(global_invocation_id) id: vec3<u32>) {
    if (params.premultiply == 14u) {
        tile_accumulate(id.x, id.y);
        return;
    }
    if (params.premultiply == 15u) {
        tile_store(id.x, id.y);
        return;
    }
    if (id.x >= params.dst_w || id.y >= params.height) {
        return;
    }
    source_row = select(id.y + params.word3, id.y, native_packed());
    if (source_row >= params.height) {
        return;
    }
    if (params.word3 == NATIVE_COVER_PACKED_OUTPUT) {
        // Word x of the row holds output pixels x * p .. x * p + p - 1, channels adjacent.
        let p = pixels_per_word();
        let row_words = packed_row_words();
        if (id.x >= row_words) {
            return;
        }
        var word = 0u;
        for (var lane = 0u; lane < p && id.x * p + lane < params.dst_w; lane = lane + 1u) {
            let w = window_of(id.x * p + lane, params.dst_w);
            for (var c = 0u; c < params.channels; c = c + 1u) {
                var sum = 0;
                for (var t = 0u; t < w.count; t = t + 1u) {
                    sum = sum + source_channel(w.first + t, c) * coefficients[w.weights + t];
                }
                word = word | (fixed_to_byte(sum) << (8u * (lane * params.channels + c)));
            }
        }
        output[id.y * row_words + id.x] = word;
        return;
    }
    let w = window_of(id.x, params.dst_w);
    var result = 0u;
    if (is_typed()) {
        result = typed_sample(w, params.width == params.dst_w, source_row * params.width + id.x);
    } else {
        var v = vec4<u32>(0u);
        for (var c = 0u; c < params.channels; c = c + 1u) {
            var sum = 0;
            for (var t = 0u; t < w.count; t = t + 1u) {
                sum = sum + source_channel(w.first + t, c) * coefficients[w.weights + t];
            }
            v[c] = fixed_to_byte(sum);
        }
        result = pack_channels(v);
    }
    output[id.y * params.dst_w + id.x] = result;
}
