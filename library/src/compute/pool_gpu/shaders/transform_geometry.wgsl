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
const SAMPLERS = 3u;

// The Transform parameter block (the walk itself is unused here) and its fill.
// @include transform_walk.wgsli
// @include transform_fill.wgsli
// @include f64_emulated.wgsli
// @include transform_geometry.wgsli
