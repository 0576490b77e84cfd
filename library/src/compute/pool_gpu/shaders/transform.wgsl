// Transform, the nearest affine walk: output (x, y) samples source
// ((x0 + a x + b y) >> 16, (y0 + d x + e y) >> 16) in 16.16 fixed point, the
// CPU's own steps; a negative position or one beyond the source takes the fill.
// The host admits only maps whose every step fits 32 bits.
// @include placement.wgsli
// @include transform_walk.wgsli

fn source(x: u32, y: u32) -> Source {
    let s = walk(x, y);
    return Source(s.inside, s.index);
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
