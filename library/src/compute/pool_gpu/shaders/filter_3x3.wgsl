// The 3 x 3 kernel filter.
const N: u32 = 3u;
const R: u32 = 1u;
const WORD_VECTORS: u32 = 3u;
// @include fma_exact.wgsli
// @include filter_arith.wgsli
// @include filter_kernel.wgsli
