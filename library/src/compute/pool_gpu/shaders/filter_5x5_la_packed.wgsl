// The 5 x 5 kernel filter's f32 path on native LA bytes, L and A apart, two pixels to a word; border
// pixels and images under 5 x 5 copy their samples.
const N: u32 = 5u;
const R: u32 = 2u;
const WORD_VECTORS: u32 = 7u;
const BYTES_PER_PIXEL: u32 = 2u;
// @include fma_exact.wgsli
// @include native_bytes.wgsli
// @include native_packed.wgsli
// @include filter_arith.wgsli
// @include filter_5x5_packed.wgsli
