// Reduce by integer factors: each output pixel is the mean of its block of up to
// fx x fy input pixels (the last column and row of blocks take what is left). A
// block sum x is divided as ((x + s / 2) x m) >> 24 with m = 2^24 / s, the CPU's
// truncated reciprocal, the product taken in 64 bits. With alpha (LA, RGBA) the
// colour sums are of (c x a + 127) / 255 and the mean colour is v x 255 / A.
// A non-zero word 3 reads the input as packed RGB triples (alpha 255).
// @include rgb_packed.wgsli

struct Params {
    width: u32,
    height: u32,
    mode: u32,
    word3: u32,
    x_factor: u32,
    y_factor: u32,
    out_width: u32,
    out_height: u32,
}

// (x x m) >> 24 from the 64-bit product of 16-bit halves; the result fits 32 bits.
fn mul_shift24(x: u32, m: u32) -> u32 {
    let xl = x & 0xFFFFu;
    let xh = x >> 16u;
    let ml = m & 0xFFFFu;
    let mh = m >> 16u;
    let ll = xl * ml;
    let lh = xl * mh;
    let hl = xh * ml;
    let cross = (ll >> 16u) + (lh & 0xFFFFu) + (hl & 0xFFFFu);
    let lo = (cross << 16u) | (ll & 0xFFFFu);
    let hi = xh * mh + (lh >> 16u) + (hl >> 16u) + (cross >> 16u);
    return (hi << 8u) | (lo >> 24u);
}

fn block_mean(sum: u32, size: u32) -> u32 {
    return mul_shift24(sum + size / 2u, 16777216u / size);
}

@compute @workgroup_size(16, 16, 1)
fn main(@builtin(global_invocation_id) id: vec3<u32>) {
    if (id.x >= params.out_width || id.y >= params.out_height) {
        return;
    }
    let fx = max(params.x_factor, 1u);
    let fy = max(params.y_factor, 1u);
    let x0 = id.x * fx;
    let y0 = id.y * fy;
    let cols = min(fx, params.width - x0);
    let rows = min(fy, params.height - y0);
    let weighted = params.mode == 1u || params.mode == 3u;
    var sum = vec4<u32>(0u);
    for (var r = 0u; r < rows; r = r + 1u) {
        for (var c = 0u; c < cols; c = c + 1u) {
            let i = (y0 + r) * params.width + x0 + c;
            var p = 0u;
            if (params.word3 != 0u) {
                p = load_rgb(i) | 0xFF000000u;
            } else {
                p = input[i];
            }
            var v = vec4<u32>(p & 0xFFu, (p >> 8u) & 0xFFu, (p >> 16u) & 0xFFu, p >> 24u);
            if (weighted) {
                v = vec4<u32>((v.xyz * v.w + vec3<u32>(127u)) / vec3<u32>(255u), v.w);
            }
            sum = sum + v;
        }
    }
    let size = cols * rows;
    var m = vec4<u32>(block_mean(sum.x, size), block_mean(sum.y, size), block_mean(sum.z, size),
                      block_mean(sum.w, size));
    if (weighted && m.w != 0u) {
        m = vec4<u32>((m.xyz * 255u / m.w) & vec3<u32>(0xFFu), m.w);
    }
    if (!weighted) {
        m.w = 255u;
    }
    output[id.y * params.out_width + id.x] = m.x | (m.y << 8u) | (m.z << 16u) | (m.w << 24u);
}
