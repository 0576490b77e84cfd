// Sharpness: each colour sample of an interior pixel becomes clamp(floor((z x
// (1000 - k) + c x k) / 1000)) with c the sample, z its smoothed value (8 neighbours
// + 5 x centre + 6) / 13 and k = factor x 1000, which the host admits only where
// this equals the CPU's blend for every (c, z). Border pixels, images under 3 x 3
// and alpha keep their values.
@group(0) @binding(0) var<storage, read> input: array<u32>;
@group(0) @binding(1) var<storage, read_write> output: array<u32>;
@group(0) @binding(2) var<storage, read> params: Params;

// @include factor_params.wgsli

fn lanes(p: u32) -> vec4<u32> {
    return vec4<u32>(p & 0xFFu, (p >> 8u) & 0xFFu, (p >> 16u) & 0xFFu, p >> 24u);
}

// @include blend_int.wgsli

@compute @workgroup_size(16, 16, 1)
fn main(@builtin(global_invocation_id) id: vec3<u32>) {
    let w = params.width;
    let h = params.height;
    if (id.x >= w || id.y >= h) {
        return;
    }
    let idx = id.y * w + id.x;
    let p = input[idx];
    if (id.x == 0u || id.y == 0u || id.x + 1u >= w || id.y + 1u >= h || params.factor_int == 1000u) {
        output[idx] = p;
        return;
    }
    var sum = lanes(p) * 5u + vec4<u32>(6u);
    for (var dy = 0u; dy < 3u; dy = dy + 1u) {
        for (var dx = 0u; dx < 3u; dx = dx + 1u) {
            if (dx != 1u || dy != 1u) {
                sum = sum + lanes(input[idx + dy * w + dx - w - 1u]);
            }
        }
    }
    let z = sum / vec4<u32>(13u);
    let c = lanes(p);
    var r = blend(c.x, z.x);
    var g = c.y;
    var b = c.z;
    if (params.mode == 2u || params.mode == 3u) {
        g = blend(c.y, z.y);
        b = blend(c.z, z.z);
    }
    output[idx] = r | (g << 8u) | (b << 16u) | (p & 0xFF000000u);
}
