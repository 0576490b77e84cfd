// RGB to L*a*b* through the 33 x 33 x 33 grid, read by tetrahedral interpolation
// in integers: each channel's cell and 16-bit fraction, the three axes taken by
// decreasing fraction, and the grid's 16-bit values (word 2k: L | a << 16, word
// 2k + 1: b) to bytes, a and b offset by 128.
@group(0) @binding(0) var<storage, read> input: array<u32>;
@group(0) @binding(1) var<storage, read> table: array<u32>;
@group(0) @binding(2) var<storage, read_write> output: array<u32>;
@group(0) @binding(3) var<storage, read> params: Params;

struct Params {
    width: u32,
    height: u32,
    mode: u32,
    word3: u32,
}

struct Axis {
    fraction: i32,
    stride: u32,
}

fn node_value(node: u32, c: u32) -> i32 {
    let word = table[2u * node + c / 2u];
    return i32(select(word & 0xFFFFu, word >> 16u, c == 1u));
}

@compute @workgroup_size(16, 16, 1)
fn main(@builtin(global_invocation_id) id: vec3<u32>) {
    if (id.x >= params.width || id.y >= params.height) {
        return;
    }
    let at = id.y * params.width + id.x;
    let p = input[at];
    var rgb = vec3<u32>(p & 0xFFu);
    if (params.mode >= 2u) {
        rgb = vec3<u32>(p & 0xFFu, (p >> 8u) & 0xFFu, (p >> 16u) & 0xFFu);
    }
    var cell = vec3<u32>(0u);
    var axes: array<Axis, 3>;
    let strides = vec3<u32>(1089u, 33u, 1u);
    for (var c = 0u; c < 3u; c = c + 1u) {
        let x = rgb[c] * 8224u;
        let t = x + (x + 32767u) / 65535u;
        cell[c] = t >> 16u;
        axes[c] = Axis(i32(t & 0xFFFFu), select(0u, strides[c], cell[c] < 32u));
    }
    // Decreasing fraction; ties in either order give the same result.
    if (axes[0].fraction < axes[1].fraction) {
        let s = axes[0];
        axes[0] = axes[1];
        axes[1] = s;
    }
    if (axes[1].fraction < axes[2].fraction) {
        let s = axes[1];
        axes[1] = axes[2];
        axes[2] = s;
    }
    if (axes[0].fraction < axes[1].fraction) {
        let s = axes[0];
        axes[0] = axes[1];
        axes[1] = s;
    }
    let p0 = dot(cell, strides);
    let p1 = p0 + axes[0].stride;
    let p2 = p1 + axes[1].stride;
    let p3 = p2 + axes[2].stride;
    var out = 0xFF000000u;
    for (var c = 0u; c < 3u; c = c + 1u) {
        let g0 = node_value(p0, c);
        let g1 = node_value(p1, c);
        let g2 = node_value(p2, c);
        let g3 = node_value(p3, c);
        let rest = axes[0].fraction * (g1 - g0) + axes[1].fraction * (g2 - g1) + axes[2].fraction * (g3 - g2) + 0x8001;
        let v = u32(g0 + ((rest + (rest >> 16u)) >> 16u));
        var byte = (v * 65281u + 8388608u) >> 24u;
        if (c != 0u) {
            byte = byte ^ 0x80u;
        }
        out = out | (byte << (8u * c));
    }
    output[at] = out;
}
