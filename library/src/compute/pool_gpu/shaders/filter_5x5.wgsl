// The 5 x 5 kernel filter.
const N: u32 = 5u;
const R: u32 = 2u;
const WORD_VECTORS: u32 = 7u;
// @include fma_exact.wgsli
// @include filter_arith.wgsli
// @include filter_kernel.wgsli
