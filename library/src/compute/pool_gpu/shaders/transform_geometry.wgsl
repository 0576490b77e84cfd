// Transform through a per-pixel geometry table the host computes in double
// precision, as the CPU does: output (x, y) reads record y * out_w + x of 13
// words (kind, four tap columns, four tap row bases, the binary64 fractions dx
// and dy). Kind 0 takes the fill, kind 2 writes 0; nearest records copy the
// source word at index word 1.
//
// Filtered records run the CPU's double-precision fused steps in emulated
// binary64, so every fraction gives its bits; the byte store is 0 at or below
// zero, 255 from 256 up, else truncation. With bit 3 of word 3 (straight-alpha
// LA and RGBA) colours are premultiplied per tap and the result, the fill
// included, unpremultiplied, as the CPU brackets its sampling.
@group(0) @binding(0) var<storage, read> input: array<u32>;
@group(0) @binding(1) var<storage, read> geometry: array<u32>;
@group(0) @binding(2) var<storage, read_write> output: array<u32>;
@group(0) @binding(3) var<uniform> params: Params;

// The Transform parameter block (the walk itself is unused here) and its fill.
// @include transform_walk.wgsli
// @include transform_fill.wgsli

// @include f64_emulated.wgsli

fn premultiplied() -> bool {
    return (params.word3 & 8u) != 0u;
}

// Byte c of the source word; a colour premultiplied by the word's alpha when flagged.
fn channel(index: u32, c: u32) -> i32 {
    let word = input[index];
    let v = (word >> (8u * c)) & 0xFFu;
    if (premultiplied() && c != 3u) {
        return i32((v * (word >> 24u) + 127u) / 255u);
    }
    return i32(v);
}

// Colours back to straight alpha; a zero alpha keeps them.
fn unpremultiply(word: u32) -> u32 {
    let a = word >> 24u;
    if (!premultiplied() || a == 0u) {
        return word;
    }
    var out = word & 0xFF000000u;
    for (var c = 0u; c < 3u; c++) {
        out |= min(((word >> (8u * c)) & 0xFFu) * 255u / a, 255u) << (8u * c);
    }
    return out;
}

// A small integer (below 2^20 in magnitude, a byte or a difference of bytes) as
// binary64, exactly.
fn f64_of_i32(v: i32) -> vec2<u32> {
    let m = u32(abs(v));
    if (m == 0u) {
        return vec2<u32>(0u);
    }
    let p = firstLeadingBit(m);
    let high = ((1023u + p) << 20u) | ((m << (20u - p)) & 0xFFFFFu);
    return vec2<u32>(0u, select(high, high | 0x80000000u, v < 0i));
}

fn fraction(r: u32) -> vec2<u32> {
    return vec2<u32>(geometry[r], geometry[r + 1u]);
}

// The samplers as lists of fused steps over registers: dst | left << 5 |
// right << 10 | addend << 15, bit 20 negating the addend (a difference is
// left x 1 - addend), bit 21 rounding the step to f32 (the CPU's f32 sums and
// differences). Registers not loaded hold +0.
// Bilinear: r0 p00, r1 p10 - p00, r2 p01, r3 p11 - p01, r4 dx, r5 dy, r6 1;
// the value in r10. F loads p10 and p11 themselves and takes the differences
// in f32 first.
// Bicubic: r0 dx, r1 dy, r2 1, r23 2; row j has k1 to k4 in r(3 + 4j) to
// r(6 + 4j) and leaves its value in r(6 + 4j); the value in r21. F loads the
// row's four samples there and forms the coefficients in f32 first.
const F32_ROW_STEPS = 11u;

fn fma_step(dst: u32, left: u32, right: u32, addend: u32, negate: bool) -> u32 {
    return dst | (left << 5u) | (right << 10u) | (addend << 15u) | select(0u, 1u << 20u, negate);
}

fn f32_step(dst: u32, left: u32, right: u32, addend: u32, negate: bool) -> u32 {
    return fma_step(dst, left, right, addend, negate) | (1u << 21u);
}

fn run_steps(regs: ptr<function, array<vec2<u32>, 24>>, bicubic: bool, single: bool) {
    var steps: array<u32, 66>;
    var n = 0u;
    if (bicubic) {
        if (single) {
            for (var j = 0u; j < 4u; j++) {
                let k = 3u + 4u * j;
                steps[n] = f32_step(19u, k, 2u, k + 1u, true);             // s0 - s1
                steps[n + 1u] = f32_step(19u, 19u, 23u, k + 2u, false);    // 2 (s0 - s1) + s2
                steps[n + 2u] = f32_step(19u, 19u, 2u, k + 3u, true);      // k3
                steps[n + 3u] = f32_step(20u, k + 1u, 2u, k, true);        // s1 - s0
                steps[n + 4u] = f32_step(20u, 20u, 2u, k + 2u, true);
                steps[n + 5u] = f32_step(20u, 20u, 2u, k + 3u, false);     // k4
                steps[n + 6u] = f32_step(21u, k + 2u, 2u, k, true);        // k2
                steps[n + 7u] = fma_step(k, k + 1u, 2u, 22u, true);        // k1 = s1 (+ -0)
                steps[n + 8u] = fma_step(k + 1u, 21u, 2u, 22u, true);
                steps[n + 9u] = fma_step(k + 2u, 19u, 2u, 22u, true);
                steps[n + 10u] = fma_step(k + 3u, 20u, 2u, 22u, true);
                n += F32_ROW_STEPS;
            }
        }
        for (var j = 0u; j < 4u; j++) {
            let k = 3u + 4u * j;
            steps[n] = fma_step(k + 3u, 0u, k + 3u, k + 2u, false);
            steps[n + 1u] = fma_step(k + 3u, 0u, k + 3u, k + 1u, false);
            steps[n + 2u] = fma_step(k + 3u, 0u, k + 3u, k, false);
            n += 3u;
        }
        // Down the rows P0 r6, P1 r10, P2 r14, P3 r18 with dy.
        steps[n] = fma_step(19u, 6u, 2u, 10u, true);          // P0 - P1
        steps[n + 1u] = fma_step(19u, 19u, 23u, 14u, false);  // 2 (P0 - P1) + P2
        steps[n + 2u] = fma_step(19u, 19u, 2u, 18u, true);    // k3
        steps[n + 3u] = fma_step(20u, 14u, 2u, 6u, true);     // k2
        steps[n + 4u] = fma_step(21u, 10u, 2u, 6u, true);     // P1 - P0
        steps[n + 5u] = fma_step(21u, 21u, 2u, 14u, true);
        steps[n + 6u] = fma_step(21u, 21u, 2u, 18u, false);   // k4
        steps[n + 7u] = fma_step(21u, 1u, 21u, 19u, false);
        steps[n + 8u] = fma_step(21u, 1u, 21u, 20u, false);
        steps[n + 9u] = fma_step(21u, 1u, 21u, 10u, false);   // the value
        n += 10u;
    } else {
        if (single) {
            steps[0] = f32_step(1u, 1u, 6u, 0u, true);  // p10 - p00
            steps[1] = f32_step(3u, 3u, 6u, 2u, true);  // p11 - p01
            n = 2u;
        }
        steps[n] = fma_step(7u, 1u, 4u, 0u, false);        // top
        steps[n + 1u] = fma_step(8u, 3u, 4u, 2u, false);   // bottom
        steps[n + 2u] = fma_step(9u, 8u, 6u, 7u, true);    // bottom - top
        steps[n + 3u] = fma_step(10u, 9u, 5u, 7u, false);  // the value
        n += 4u;
    }
    for (var i = 0u; i < n; i++) {
        let s = steps[i];
        var addend = (*regs)[(s >> 15u) & 31u];
        if ((s & (1u << 20u)) != 0u) {
            addend.y = addend.y ^ 0x80000000u;
        }
        (*regs)[s & 31u] = f64_fma((*regs)[(s >> 5u) & 31u], (*regs)[(s >> 10u) & 31u], addend, (s & (1u << 21u)) != 0u);
    }
}

// Tap (column word cw, row word rw) of the record: channel c as binary64, or
// the f32 sample itself in mode 8.
fn tap(r: u32, cw: u32, rw: u32, c: u32) -> vec2<u32> {
    let index = geometry[r + rw] + geometry[r + cw];
    if (params.mode == 8u) {
        return f64_of_f32(input[index]);
    }
    return f64_of_i32(channel(index, c));
}

// Channel c of the filtered sample as binary64 (mode 8: the sample).
fn sample_channel(r: u32, c: u32, bicubic: bool) -> vec2<u32> {
    var regs: array<vec2<u32>, 24>;
    let one = vec2<u32>(0u, 0x3FF00000u);
    let single = params.mode == 8u;
    if (bicubic) {
        regs[0] = fraction(r + 9u);
        regs[1] = fraction(r + 11u);
        regs[2] = one;
        regs[23] = vec2<u32>(0u, 0x40000000u);
        for (var j = 0u; j < 4u; j++) {
            if (single) {
                for (var m = 0u; m < 4u; m++) {
                    regs[3u + 4u * j + m] = tap(r, 1u + m, 5u + j, c);
                }
                continue;
            }
            let base = geometry[r + 5u + j];
            let p0 = channel(base + geometry[r + 1u], c);
            let p1 = channel(base + geometry[r + 2u], c);
            let p2 = channel(base + geometry[r + 3u], c);
            let p3 = channel(base + geometry[r + 4u], c);
            regs[3u + 4u * j] = f64_of_i32(p1);
            regs[4u + 4u * j] = f64_of_i32(p2 - p0);
            regs[5u + 4u * j] = f64_of_i32((p0 - p1) * 2i + p2 - p3);
            regs[6u + 4u * j] = f64_of_i32(((p1 - p0) - p2) + p3);
        }
        run_steps(&regs, true, single);
        return regs[21];
    }
    regs[0] = tap(r, 1u, 5u, c);
    regs[2] = tap(r, 1u, 6u, c);
    if (single) {
        regs[1] = tap(r, 2u, 5u, c);
        regs[3] = tap(r, 2u, 6u, c);
    } else {
        regs[1] = f64_of_i32(channel(geometry[r + 5u] + geometry[r + 2u], c) - channel(geometry[r + 5u] + geometry[r + 1u], c));
        regs[3] = f64_of_i32(channel(geometry[r + 6u] + geometry[r + 2u], c) - channel(geometry[r + 6u] + geometry[r + 1u], c));
    }
    regs[4] = fraction(r + 9u);
    regs[5] = fraction(r + 11u);
    regs[6] = one;
    run_steps(&regs, false, single);
    return regs[10];
}

// Red always, green and blue for the colour codes, byte 3 for the alpha and
// fourth-byte codes (255 otherwise); LA samples bytes 0 and 3.
fn filtered(r: u32) -> u32 {
    if (params.mode == 8u) {
        return f64_to_f32(sample_channel(r, 0u, params.filter_code != 1u));
    }
    let m = params.mode;
    var bytes = vec4<u32>(0u, 0u, 0u, 255u);
    // A bound from the parameters keeps the loop, and so one sampler, in the shader.
    let channels = select(select(select(3u, 4u, m == 3u || m == 4u || m == 6u), 2u, m == 1u), 1u, m == 0u);
    for (var k = 0u; k < channels; k++) {
        let c = select(k, 3u, m == 1u && k == 1u);
        bytes[c] = f64_to_byte(sample_channel(r, c, params.filter_code != 1u));
    }
    return unpremultiply(bytes.x | (bytes.y << 8u) | (bytes.z << 16u) | (bytes.w << 24u));
}

@compute @workgroup_size(16, 16, 1)
fn main(@builtin(global_invocation_id) id: vec3<u32>) {
    if (id.x >= params.out_w || id.y >= params.out_h) {
        return;
    }
    let i = id.y * params.out_w + id.x;
    let r = 13u * i;
    let kind = geometry[r];
    var word = 0u;
    if (kind == 0u) {
        word = unpremultiply(outside());
    } else if (kind != 2u) {
        if (params.filter_code == 0u) {
            word = input[geometry[r + 1u]];
        } else {
            word = filtered(r);
        }
    }
    output[i] = word;
}
