// The geometry member built with the bilinear sampler alone.
const SAMPLERS = 1u;

// The Transform parameter block (the walk itself is unused here) and its fill.
// @include transform_walk.wgsli
// @include transform_fill.wgsli
// @include f64_emulated.wgsli
// @include transform_geometry.wgsli
