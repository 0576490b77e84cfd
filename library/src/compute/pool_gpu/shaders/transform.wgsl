// Transform, the nearest affine walk: output (x, y) samples source
// ((x0 + a x + b y) >> 16, (y0 + d x + e y) >> 16) in 16.16 fixed point, the
// CPU's own steps; a negative position or one beyond the source takes the fill.
// The host admits only maps whose every step fits 32 bits.
// @include placement.wgsli
// @include transform_walk.wgsli
// @include transform_fill.wgsli

fn source(x: u32, y: u32) -> Source {
    let s = walk(x, y);
    return Source(s.inside, s.index);
}
