// Expand by one border on every side: the input sits at (border, border) on a
// canvas of the fill word. With bit 1 of word 3 the input is the stored bytes
// (1 to 4 a pixel, by mode code) and the output their compact layout: out_width
// counts the words of a dispatch row and out_height the output words, each
// invocation writing one word of four output bytes.
@group(0) @binding(0) var<storage, read> input: array<u32>;
@group(0) @binding(1) var<storage, read_write> output: array<u32>;
@group(0) @binding(2) var<storage, read> params: Params;

struct Params {
    width: u32,
    height: u32,
    mode: u32,
    word3: u32,
    border: u32,
    fill: u32,
    out_width: u32,
    out_height: u32,
}

const COMPACT_NATIVE_OUTPUT: u32 = 2u;

fn inside(x: u32, y: u32) -> bool {
    return x >= params.border && x - params.border < params.width && y >= params.border &&
           y - params.border < params.height;
}

// Byte `channel` of the fill; LA's alpha is its fourth byte.
fn fill_byte(channel: u32, channels: u32) -> u32 {
    let b = select(channel, 3u, channels == 2u && channel == 1u);
    return (params.fill >> (8u * b)) & 0xFFu;
}

fn compact_word(w: u32) -> u32 {
    var channels = 0u;
    switch params.mode {
        case 0u: { channels = 1u; }
        case 1u: { channels = 2u; }
        case 2u: { channels = 3u; }
        case 3u, 4u: { channels = 4u; }
        default: { return 0u; }
    }
    let ow = params.width + 2u * params.border;
    let total = ow * (params.height + 2u * params.border) * channels;
    var word = 0u;
    for (var k = 0u; k < 4u; k = k + 1u) {
        let i = 4u * w + k;
        if (i >= total) {
            break;
        }
        let pixel = i / channels;
        let channel = i % channels;
        let x = pixel % ow;
        let y = pixel / ow;
        var v = fill_byte(channel, channels);
        if (inside(x, y)) {
            let s = ((y - params.border) * params.width + x - params.border) * channels + channel;
            v = (input[s / 4u] >> (8u * (s % 4u))) & 0xFFu;
        }
        word = word | (v << (8u * k));
    }
    return word;
}

@compute @workgroup_size(16, 16, 1)
fn main(@builtin(global_invocation_id) id: vec3<u32>) {
    if ((params.word3 & COMPACT_NATIVE_OUTPUT) != 0u) {
        let w = id.y * params.out_width + id.x;
        if (id.x < params.out_width && w < params.out_height) {
            output[w] = compact_word(w);
        }
        return;
    }
    if (id.x >= params.out_width || id.y >= params.out_height) {
        return;
    }
    var word = params.fill;
    if (inside(id.x, id.y)) {
        word = input[(id.y - params.border) * params.width + id.x - params.border];
    }
    output[id.y * params.out_width + id.x] = word;
}
