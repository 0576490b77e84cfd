// Relocation of packed native bytes: each output byte is one byte of the input
// moved (mirror, flip, transposes, crop) or the fill outside it (crop beyond the
// input, expand borders). One invocation writes one output word.
// @include channel_divide.wgsli

struct Params {
    src_w: u32,
    src_h: u32,
    dst_w: u32,
    dst_h: u32,
    channels: u32,
    opcode: u32,
    offset_x: u32,
    offset_y: u32,
    fill: u32,
}

@group(0) @binding(0) var<storage, read> input: array<u32>;
@group(0) @binding(1) var<storage, read_write> output: array<u32>;
@group(0) @binding(2) var<storage, read> params: Params;

fn fill_component(c: u32) -> u32 {
    if (params.channels == 1u) {
        return params.fill & 255u;
    }
    if (params.channels == 2u) {
        // Luma and alpha: the fill's low and high bytes.
        return select(params.fill & 255u, params.fill >> 24u, c == 1u);
    }
    return (params.fill >> (8u * c)) & 255u;
}

// The source byte of output byte (x, y, c), or the fill.
fn relocated_byte(x: u32, y: u32, c: u32) -> u32 {
    var sx = x;
    var sy = y;
    var outside = false;
    switch params.opcode {
        case 0u: { sx = params.src_w - 1u - x; }
        case 1u: { sy = params.src_h - 1u - y; }
        case 2u: { sx = params.src_w - 1u - y; sy = x; }
        case 3u: { sx = params.src_w - 1u - x; sy = params.src_h - 1u - y; }
        case 4u: { sx = y; sy = params.src_h - 1u - x; }
        case 5u: { sx = y; sy = x; }
        case 6u: { sx = params.src_w - 1u - y; sy = params.src_h - 1u - x; }
        case 7u: { sx = x + params.offset_x; sy = y + params.offset_y; }
        case 8u: {
            outside = x < params.offset_x || y < params.offset_y;
            sx = x - params.offset_x;
            sy = y - params.offset_y;
        }
        default: {}
    }
    if (outside || sx >= params.src_w || sy >= params.src_h) {
        return fill_component(c);
    }
    let index = (sy * params.src_w + sx) * params.channels + c;
    return (input[index / 4u] >> (8u * (index % 4u))) & 255u;
}

// Whether the source column of output column x, for every row of one output
// row, moves with x: then consecutive output bytes of a row come from
// consecutive input bytes.
fn rows_keep_order() -> bool {
    return params.opcode == 1u || params.opcode == 7u || params.opcode == 8u || params.opcode > 8u;
}

@compute @workgroup_size(64, 1, 1)
fn main(@builtin(global_invocation_id) gid: vec3<u32>, @builtin(num_workgroups) groups: vec3<u32>) {
    let word = gid.x + gid.y * groups.x * 64u;
    let bytes = params.dst_w * params.dst_h * params.channels;
    let words = (bytes + 3u) / 4u;
    if (word >= words) {
        return;
    }
    // The first byte's coordinates are divided out once and the other lanes
    // step from them.
    let first = 4u * word;
    let p = divide_by_channels(first, params.channels);
    var c = first - p * params.channels;
    var y = p / params.dst_w;
    var x = p - y * params.dst_w;
    let row_bytes = params.dst_w * params.channels;
    let row_left = row_bytes - (x * params.channels + c);
    if (rows_keep_order() && row_left >= 4u && bytes - first >= 4u) {
        // Four bytes of one row whose source bytes, when all inside, follow
        // each other: one or two input words.
        let x3 = x + divide_by_channels(c + 3u, params.channels);
        var inside = false;
        var sx = x;
        var sy = y;
        switch params.opcode {
            case 1u: { sy = params.src_h - 1u - y; inside = x3 < params.src_w && sy < params.src_h; }
            case 7u: {
                sx = x + params.offset_x;
                sy = y + params.offset_y;
                inside = sx < params.src_w && sy < params.src_h && x3 + params.offset_x < params.src_w &&
                         x3 + params.offset_x >= sx;
            }
            case 8u: {
                sx = x - params.offset_x;
                sy = y - params.offset_y;
                inside = x >= params.offset_x && y >= params.offset_y && x3 - params.offset_x < params.src_w &&
                         sy < params.src_h;
            }
            default: { inside = x3 < params.src_w && sy < params.src_h; }
        }
        if (inside) {
            let index = (sy * params.src_w + sx) * params.channels + c;
            let shift = 8u * (index % 4u);
            var packed = input[index / 4u] >> shift;
            if (shift != 0u) {
                packed = packed | (input[index / 4u + 1u] << (32u - shift));
            }
            output[word] = packed;
            return;
        }
    }
    if ((params.opcode == 0u || params.opcode == 3u) && row_left >= 4u) {
        // A mirrored row: the four bytes come from at most two pixels of one
        // source row (four of one byte each), so from three input words.
        let x3 = x + divide_by_channels(c + 3u, params.channels);
        var sy = y;
        if (params.opcode == 3u) {
            sy = params.src_h - 1u - y;
        }
        if (x3 < params.src_w && sy < params.src_h) {
            let row_end = sy * params.src_w + params.src_w - 1u;
            let base = ((row_end - x3) * params.channels) / 4u;
            let last = arrayLength(&input) - 1u;
            let w0 = input[base];
            let w1 = input[min(base + 1u, last)];
            let w2 = input[min(base + 2u, last)];
            var packed = 0u;
            for (var lane = 0u; lane < 4u; lane = lane + 1u) {
                let o = (row_end - x) * params.channels + c - 4u * base;
                let w = select(select(w2, w1, o < 8u), w0, o < 4u);
                packed = packed | (((w >> (8u * (o % 4u))) & 255u) << (8u * lane));
                c = c + 1u;
                if (c == params.channels) {
                    c = 0u;
                    x = x + 1u;
                }
            }
            output[word] = packed;
            return;
        }
    }
    var packed = 0u;
    for (var lane = 0u; lane < 4u; lane = lane + 1u) {
        if (first + lane >= bytes) {
            break;
        }
        packed = packed | (relocated_byte(x, y, c) << (8u * lane));
        c = c + 1u;
        if (c == params.channels) {
            c = 0u;
            x = x + 1u;
            if (x == params.dst_w) {
                x = 0u;
                y = y + 1u;
            }
        }
    }
    output[word] = packed;
}
