// The geometry member built with nearest records only.
const SAMPLERS = 0u;

// The Transform parameter block (the walk itself is unused here) and its fill.
// @include transform_walk.wgsli
// @include transform_fill.wgsli
// @include f64_emulated.wgsli
// @include transform_geometry.wgsli
