// Transform through a per-pixel geometry table the host computes in double
// precision, as the CPU does: output (x, y) reads record y * out_w + x of 13
// words (kind, four tap columns, four tap row bases, the binary64 fractions dx
// and dy). Kind 0 takes the fill, kind 2 writes 0; nearest records copy the
// source word at index word 1.
//
// Filtered records are dispatched only when every fraction lies on a dyadic
// grid (1/256 for bilinear, 1/4 for bicubic) and the samples are unpremultiplied
// bytes. There the CPU's double-precision fused steps round nothing, so the
// same sums in scaled integers give its value exactly, and its store (0 at or
// below zero, 255 from 256 up, else truncation) acts on the scaled numerator.
@group(0) @binding(0) var<storage, read> input: array<u32>;
@group(0) @binding(1) var<storage, read> geometry: array<u32>;
@group(0) @binding(2) var<storage, read_write> output: array<u32>;
@group(0) @binding(3) var<uniform> params: Params;

// The Transform parameter block (the walk itself is unused here) and its fill.
// @include transform_walk.wgsli
// @include transform_fill.wgsli

// A fraction in [0, 1) on the grid of 2^-bits, as its integer numerator.
fn grid_numerator(lo: u32, hi: u32, bits: u32) -> i32 {
    if ((hi & 0x7FFFFFFFu) == 0u && lo == 0u) {
        return 0;
    }
    // d = 1.m * 2^(e - 1023) with e - 1023 >= -bits: the numerator is the top of 1.m.
    let shift = 1043u - ((hi >> 20u) & 0x7FFu) - bits;
    return i32((0x100000u | (hi & 0xFFFFFu)) >> shift);
}

fn channel(index: u32, c: u32) -> i32 {
    return i32((input[index] >> (8u * c)) & 0xFFu);
}

// The byte store of numerator v over 2^bits.
fn store_byte(v: i32, bits: u32) -> u32 {
    if (v <= 0) {
        return 0u;
    }
    return min(u32(v) >> bits, 255u);
}

// Channel c of the bilinear sample: top, bottom and the blend over 1/256 steps.
fn bilinear(r: u32, c: u32, wx: i32, wy: i32) -> u32 {
    let i00 = geometry[r + 5u] + geometry[r + 1u];
    let i10 = geometry[r + 5u] + geometry[r + 2u];
    let i01 = geometry[r + 6u] + geometry[r + 1u];
    let i11 = geometry[r + 6u] + geometry[r + 2u];
    let top = channel(i00, c) * 256 + (channel(i10, c) - channel(i00, c)) * wx;
    let bottom = channel(i01, c) * 256 + (channel(i11, c) - channel(i01, c)) * wx;
    return store_byte(top * 256 + (bottom - top) * wy, 16u);
}

// The cubic k1 + d k2 + d^2 k3 + d^3 k4 at d = n / 4, times 64.
fn cubic64(p0: i32, p1: i32, p2: i32, p3: i32, n: i32) -> i32 {
    let k2 = p2 - p0;
    let k3 = (p0 - p1) * 2 + p2 - p3;
    let k4 = ((p1 - p0) - p2) + p3;
    return 64 * p1 + 16 * n * k2 + 4 * n * n * k3 + n * n * n * k4;
}

fn bicubic(r: u32, c: u32, nx: i32, ny: i32) -> u32 {
    var rows: array<i32, 4>;
    for (var j = 0u; j < 4u; j++) {
        let base = geometry[r + 5u + j];
        rows[j] = cubic64(channel(base + geometry[r + 1u], c), channel(base + geometry[r + 2u], c),
                          channel(base + geometry[r + 3u], c), channel(base + geometry[r + 4u], c), nx);
    }
    return store_byte(cubic64(rows[0], rows[1], rows[2], rows[3], ny), 12u);
}

// Red always, green and blue for the colour codes, the fourth byte for CMYK
// and RGBX (255 otherwise).
fn filtered(r: u32) -> u32 {
    let colour = params.mode != 0u;
    let fourth = params.mode == 4u || params.mode == 6u;
    var bytes = vec4<u32>(0u, 0u, 0u, 255u);
    for (var c = 0u; c < 4u; c++) {
        if ((c == 1u || c == 2u) && !colour) || (c == 3u && !fourth) {
            continue;
        }
        if (params.filter_code == 1u) {
            bytes[c] = bilinear(r, c, grid_numerator(geometry[r + 9u], geometry[r + 10u], 8u),
                                grid_numerator(geometry[r + 11u], geometry[r + 12u], 8u));
        } else {
            bytes[c] = bicubic(r, c, grid_numerator(geometry[r + 9u], geometry[r + 10u], 2u),
                               grid_numerator(geometry[r + 11u], geometry[r + 12u], 2u));
        }
    }
    return bytes.x | (bytes.y << 8u) | (bytes.z << 16u) | (bytes.w << 24u);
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
        word = outside();
    } else if (kind != 2u) {
        if (params.filter_code == 0u) {
            word = input[geometry[r + 1u]];
        } else {
            word = filtered(r);
        }
    }
    output[i] = word;
}
