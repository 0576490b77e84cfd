// Relocation of packed native bytes: each output byte is one byte of the input
// moved (mirror, flip, transposes, crop) or the fill outside it (crop beyond the
// input, expand borders). One invocation writes one output word.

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
@group(0) @binding(2) var<uniform> params: Params;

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

@compute @workgroup_size(64, 1, 1)
fn main(@builtin(global_invocation_id) gid: vec3<u32>, @builtin(num_workgroups) groups: vec3<u32>) {
    let word = gid.x + gid.y * groups.x * 64u;
    let bytes = params.dst_w * params.dst_h * params.channels;
    let words = (bytes + 3u) / 4u;
    if (word >= words) {
        return;
    }
    var packed = 0u;
    for (var lane = 0u; lane < 4u; lane = lane + 1u) {
        let i = 4u * word + lane;
        if (i >= bytes) {
            break;
        }
        let p = i / params.channels;
        let c = i % params.channels;
        let x = p % params.dst_w;
        let y = p / params.dst_w;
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
        var value = 0u;
        if (outside || sx >= params.src_w || sy >= params.src_h) {
            value = fill_component(c);
        } else {
            let index = (sy * params.src_w + sx) * params.channels + c;
            value = (input[index / 4u] >> (8u * (index % 4u))) & 255u;
        }
        packed = packed | (value << (8u * lane));
    }
    output[word] = packed;
}
