// Transform, the nearest affine walk: output (x, y) samples source
// ((x0 + a x + b y) >> 16, (y0 + d x + e y) >> 16) in 16.16 fixed point, the
// CPU's own steps; a negative position or one beyond the source takes the fill.
// The host admits only maps whose every step fits 32 bits.
// @include placement.wgsli

struct Params {
    width: u32,
    height: u32,
    mode: u32,
    word3: u32,
    out_w: u32,
    out_h: u32,
    a: i32,
    b: i32,
    x0: i32,
    d: i32,
    e: i32,
    y0: i32,
    fill: u32,
    filter_code: u32,
    out_width: u32,
    out_height: u32,
}

fn source(x: u32, y: u32) -> Source {
    let sx = params.x0 + i32(x) * params.a + i32(y) * params.b;
    let sy = params.y0 + i32(x) * params.d + i32(y) * params.e;
    let inside = sx >= 0 && sy >= 0 && u32(sx >> 16u) < params.width && u32(sy >> 16u) < params.height;
    return Source(inside, select(0u, u32(sy >> 16u) * params.width + u32(sx >> 16u), inside));
}

// The fill's bytes as the CPU writes them (the first one, two, three or four
// bytes of the pixel), in the transport word of the mode.
fn outside() -> u32 {
    let f = params.fill;
    let b0 = f & 0xFFu;
    switch params.mode {
        case 0u: { return b0 | (b0 << 8u) | (b0 << 16u) | 0xFF000000u; }
        case 1u: { return b0 | (b0 << 8u) | (b0 << 16u) | ((f & 0xFF00u) << 16u); }
        case 2u: { return (f & 0xFFFFFFu) | 0xFF000000u; }
        default: { return f; }
    }
}
