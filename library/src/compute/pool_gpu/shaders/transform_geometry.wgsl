// Transform through a per-pixel geometry table the host computes in double
// precision, as the CPU does: output (x, y) reads record y * out_w + x of 13
// words (kind, four tap columns, four tap row bases, the binary64 fractions dx
// and dy). Kind 0 takes the fill, kind 2 writes 0; nearest records copy the
// source word at index word 1. An L source may come packed four samples to a
// word (bit 2 of word 3); the output is always the transport word.
//
// Filtered records run the CPU's double-precision fused steps in emulated
// binary64, so every fraction gives its bits; the store is 0 at or below zero,
// the largest sample from 2^8 (2^16 for 16-bit samples) up, else truncation.
// With bit 3 of word 3 (straight-alpha LA and RGBA) colours are premultiplied
// per tap and the result, the fill included, unpremultiplied, as the CPU
// brackets its sampling.
@group(0) @binding(0) var<storage, read> input: array<u32>;
@group(0) @binding(1) var<storage, read> geometry: array<u32>;
@group(0) @binding(2) var<storage, read_write> output: array<u32>;
@group(0) @binding(3) var<storage, read> params: Params;

// The Transform parameter block (the walk itself is unused here) and its fill.
// @include transform_walk.wgsli
// @include transform_fill.wgsli

// @include f64_emulated.wgsli

// The build: the host compiles the member with this line set to 0, 1 or 2 (see
// bicubic()).
const SAMPLERS = 3u;

// The samplers this build holds: 3 both (the whole member), 1 bilinear, 2
// bicubic, 0 none (nearest records only). A constant, so the compiler drops the
// emulation a build does not need: software devices inline and unroll every
// emulated step, and the whole member compiles several times slower than a
// build with one sampler.
fn bicubic() -> bool {
    return select(SAMPLERS == 2u, params.filter_code != 1u, SAMPLERS == 3u);
}

fn premultiplied() -> bool {
    return (params.word3 & 8u) != 0u;
}

// Source pixel `index` as its transport word; with bit 2 of word 3 the input is
// L samples packed four to a word, sample i being byte i % 4 of word i / 4.
fn source_word(index: u32) -> u32 {
    if ((params.word3 & 4u) == 0u) {
        return input[index];
    }
    let v = (input[index / 4u] >> (8u * (index % 4u))) & 0xFFu;
    return v | (v << 8u) | (v << 16u) | 0xFF000000u;
}

// Byte c of the source word, a colour premultiplied by the word's alpha when
// flagged; the 16-bit sample whole in mode 5.
fn channel(index: u32, c: u32) -> i32 {
    if (params.mode == 5u) {
        return i32(input[index] & 0xFFFFu);
    }
    let word = source_word(index);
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

// An unsigned integer as binary64, exactly.
fn f64_of_u32(m: u32) -> vec2<u32> {
    if (m == 0u) {
        return vec2<u32>(0u);
    }
    let p = firstLeadingBit(m);
    if (p <= 20u) {
        return vec2<u32>(0u, ((1023u + p) << 20u) | ((m << (20u - p)) & 0xFFFFFu));
    }
    let s = p - 20u;
    return vec2<u32>(m << (32u - s), ((1023u + p) << 20u) | ((m >> s) & 0xFFFFFu));
}

// A byte or a difference of bytes as binary64, exactly.
fn f64_of_i32(v: i32) -> vec2<u32> {
    let d = f64_of_u32(u32(abs(v)));
    return vec2<u32>(d.x, select(d.y, d.y | 0x80000000u, v < 0i));
}

// The integral part of a value: floor for every value above -1 (the sample
// positions the shader takes it of), truncation for the others.
fn f64_floor(d: vec2<u32>) -> vec2<u32> {
    let biased = (d.y >> 20u) & 0x7FFu;
    if (biased == 0x7FFu || f64_is_zero(d)) {
        return d;
    }
    if (biased < 1023u) {
        return select(vec2<u32>(0u), vec2<u32>(0u, 0xBFF00000u), f64_neg(d));
    }
    if (biased >= 1075u) {
        return d;
    }
    let k = 1075u - biased;  // fraction bits to clear
    if (k >= 32u) {
        return vec2<u32>(0u, d.y & ~((1u << (k - 32u)) - 1u));
    }
    return vec2<u32>(d.x & ~((1u << k) - 1u), d.y);
}

// An integral value from -1 up to 2^31 as i32.
fn f64_to_index(d: vec2<u32>) -> i32 {
    if (f64_is_zero(d)) {
        return 0i;
    }
    if (f64_neg(d)) {
        return -1i;
    }
    let s = 1075u - ((d.y >> 20u) & 0x7FFu);  // 22 to 52
    let high = (d.y & 0xFFFFFu) | 0x100000u;
    if (s >= 32u) {
        return i32(high >> (s - 32u));
    }
    return i32((high << (32u - s)) | (d.x >> s));
}

// 0 <= v < n, with v finite.
fn f64_inside(v: vec2<u32>, n: u32) -> bool {
    if (f64_is_zero(v)) {
        return n > 0u;
    }
    if (f64_is_nan(v) || f64_is_inf(v) || f64_neg(v)) {
        return false;
    }
    let limit = f64_of_u32(n);
    return v.y < limit.y || (v.y == limit.y && v.x < limit.x);
}

// The pixel's 13 record words, read from the table or computed here.
var<private> rec: array<u32, 13>;

fn fraction(w: u32) -> vec2<u32> {
    return vec2<u32>(rec[w], rec[w + 1u]);
}

// Positions computed here (bit 4 of word 3): the map's six binary64
// coefficients a to f are geometry words 0 to 11, the denominator being 1.
fn positions_here() -> bool {
    return (params.word3 & 16u) != 0u;
}

// The samplers as lists of fused steps over registers: dst | left << 5 |
// right << 10 | addend << 15, bit 20 negating the addend (a difference is
// left x 1 - addend), bit 21 rounding the step to f32 (the CPU's f32 sums and
// differences), bit 22 taking the integral part of left instead. Registers not
// loaded hold +0.
// Position: r0 to r5 a to f, r6 X, r7 Y (pixel centres), r8 1, r9 0.5; per
// axis the CPU's sum c + (a X + b Y), less 0.5, its integral part and the
// fraction: sx r11, column r13, dx r14; sy r16, row r18, dy r19.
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

fn floor_step(dst: u32, left: u32) -> u32 {
    return dst | (left << 5u) | (1u << 22u);
}

// Programs: 0 bilinear, 1 bicubic, 2 the position.
fn run_steps(regs: ptr<function, array<vec2<u32>, 24>>, program: u32, single: bool) {
    var steps: array<u32, 66>;
    var n = 0u;
    if (program == 2u) {
        for (var a = 0u; a < 2u; a++) {
            let k = 10u + 5u * a;
            let c = 3u * a;
            steps[n] = fma_step(k, c + 1u, 7u, 22u, true);           // b Y (+ -0)
            steps[n + 1u] = fma_step(k, c, 6u, k, false);            // a X + b Y
            steps[n + 2u] = fma_step(k + 1u, k, 8u, c + 2u, false);  // + c
            steps[n + 3u] = fma_step(k + 2u, k + 1u, 8u, 9u, true);  // - 0.5
            steps[n + 4u] = floor_step(k + 3u, k + 2u);
            steps[n + 5u] = fma_step(k + 4u, k + 2u, 8u, k + 3u, true);
            n += 6u;
        }
    } else if (program == 1u) {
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
        if ((s & (1u << 22u)) != 0u) {
            (*regs)[s & 31u] = f64_floor((*regs)[(s >> 5u) & 31u]);
            continue;
        }
        var addend = (*regs)[(s >> 15u) & 31u];
        if ((s & (1u << 20u)) != 0u) {
            addend.y = addend.y ^ 0x80000000u;
        }
        (*regs)[s & 31u] = f64_fma((*regs)[(s >> 5u) & 31u], (*regs)[(s >> 10u) & 31u], addend, (s & (1u << 21u)) != 0u);
    }
}

// Tap (column word cw, row word rw) of the record: channel c as binary64, or
// the f32 sample itself in mode 8.
fn tap(cw: u32, rw: u32, c: u32) -> vec2<u32> {
    let index = rec[rw] + rec[cw];
    if (params.mode == 8u) {
        return f64_of_f32(input[index]);
    }
    return f64_of_i32(channel(index, c));
}

// The registers of channel c's sampler (mode 8: the sample's).
fn sampler_registers(regs: ptr<function, array<vec2<u32>, 24>>, c: u32, bicubic: bool) {
    let one = vec2<u32>(0u, 0x3FF00000u);
    let single = params.mode == 8u;
    if (bicubic) {
        (*regs)[0] = fraction(9u);
        (*regs)[1] = fraction(11u);
        (*regs)[2] = one;
        (*regs)[23] = vec2<u32>(0u, 0x40000000u);
        for (var j = 0u; j < 4u; j++) {
            if (single) {
                for (var m = 0u; m < 4u; m++) {
                    (*regs)[3u + 4u * j + m] = tap(1u + m, 5u + j, c);
                }
                continue;
            }
            let base = rec[5u + j];
            let p0 = channel(base + rec[1u], c);
            let p1 = channel(base + rec[2u], c);
            let p2 = channel(base + rec[3u], c);
            let p3 = channel(base + rec[4u], c);
            (*regs)[3u + 4u * j] = f64_of_i32(p1);
            (*regs)[4u + 4u * j] = f64_of_i32(p2 - p0);
            (*regs)[5u + 4u * j] = f64_of_i32((p0 - p1) * 2i + p2 - p3);
            (*regs)[6u + 4u * j] = f64_of_i32(((p1 - p0) - p2) + p3);
        }
        return;
    }
    (*regs)[0] = tap(1u, 5u, c);
    (*regs)[2] = tap(1u, 6u, c);
    if (single) {
        (*regs)[1] = tap(2u, 5u, c);
        (*regs)[3] = tap(2u, 6u, c);
    } else {
        (*regs)[1] = f64_of_i32(channel(rec[5u] + rec[2u], c) - channel(rec[5u] + rec[1u], c));
        (*regs)[3] = f64_of_i32(channel(rec[6u] + rec[2u], c) - channel(rec[6u] + rec[1u], c));
    }
    (*regs)[4] = fraction(9u);
    (*regs)[5] = fraction(11u);
    (*regs)[6] = one;
}

// The position registers of output (x, y): the coefficients and the centre.
fn position_registers(regs: ptr<function, array<vec2<u32>, 24>>, x: u32, y: u32) {
    for (var k = 0u; k < 6u; k++) {
        (*regs)[k] = vec2<u32>(geometry[2u * k], geometry[2u * k + 1u]);
    }
    // (2x + 1) / 2, exactly.
    (*regs)[6] = f64_of_u32(2u * x + 1u) - vec2<u32>(0u, 1u << 20u);
    (*regs)[7] = f64_of_u32(2u * y + 1u) - vec2<u32>(0u, 1u << 20u);
    (*regs)[8] = vec2<u32>(0u, 0x3FF00000u);
    (*regs)[9] = vec2<u32>(0u, 0x3FE00000u);
}

// The record words of a computed position, as the host writes them; false
// outside the source.
fn place(regs: ptr<function, array<vec2<u32>, 24>>, bicubic: bool) -> bool {
    if (!f64_inside((*regs)[11], params.width) || !f64_inside((*regs)[16], params.height)) {
        return false;
    }
    let gx = f64_to_index((*regs)[13]);
    let gy = f64_to_index((*regs)[18]);
    let o = select(0i, 1i, bicubic);
    for (var i = 0i; i < 4i; i++) {
        rec[1 + i] = u32(clamp(gx - o + i, 0i, i32(params.width) - 1i));
        rec[5 + i] = u32(clamp(gy - o + i, 0i, i32(params.height) - 1i)) * params.width;
    }
    rec[9] = (*regs)[14].x;
    rec[10] = (*regs)[14].y;
    rec[11] = (*regs)[19].x;
    rec[12] = (*regs)[19].y;
    return true;
}

// The filtered pixel (x, y): red always, green and blue for the colour codes,
// byte 3 for the alpha and fourth-byte codes (255 otherwise), LA sampling bytes
// 0 and 3; modes 5 and 8 the sample. With positions computed here a first pass (k = 0)
// places the pixel. One call of the step machine serves every pass.
fn filtered(x: u32, y: u32) -> u32 {
    let m = params.mode;
    let cubic = bicubic();
    var bytes = vec4<u32>(0u, 0u, 0u, 255u);
    // A bound from the parameters keeps the loop, and so one sampler, in the shader.
    let channels = select(select(select(3u, 4u, m == 3u || m == 4u || m == 6u), 2u, m == 1u), 1u, m == 0u || m == 5u || m == 8u);
    for (var k = select(1u, 0u, positions_here()); k <= channels; k++) {
        var regs: array<vec2<u32>, 24>;
        let c = select(k - 1u, 3u, m == 1u && k == 2u);
        var program = select(0u, 1u, cubic);
        if (k == 0u) {
            position_registers(&regs, x, y);
            program = 2u;
        } else {
            sampler_registers(&regs, c, cubic);
        }
        run_steps(&regs, program, m == 8u && k != 0u);
        if (k == 0u) {
            if (!place(&regs, cubic)) {
                return unpremultiply(outside());
            }
            continue;
        }
        let v = select(regs[10], regs[21], cubic);
        if (m == 8u) {
            return f64_to_f32(v);
        }
        if (m == 5u) {
            return f64_to_unsigned(v, 16u);
        }
        bytes[c] = f64_to_byte(v);
    }
    return unpremultiply(bytes.x | (bytes.y << 8u) | (bytes.z << 16u) | (bytes.w << 24u));
}

@compute @workgroup_size(16, 16, 1)
fn main(@builtin(global_invocation_id) id: vec3<u32>) {
    if (id.x >= params.out_w || id.y >= params.out_h) {
        return;
    }
    let i = id.y * params.out_w + id.x;
    if (positions_here() && SAMPLERS != 0u) {
        output[i] = filtered(id.x, id.y);
        return;
    }
    let nearest = params.filter_code == 0u || SAMPLERS == 0u;
    for (var k = 0u; k < select(13u, 2u, nearest); k++) {
        rec[k] = geometry[13u * i + k];
    }
    let kind = rec[0];
    var word = 0u;
    if (kind == 0u) {
        word = unpremultiply(outside());
    } else if (kind != 2u) {
        if (nearest) {
            word = source_word(rec[1]);
        } else {
            word = filtered(id.x, id.y);
        }
    }
    output[i] = word;
}
