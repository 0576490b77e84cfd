// The vertical box pass of the blurs on native LA bytes, two pixels to a word.
const BYTES_PER_PIXEL: u32 = 2u;
const HORIZONTAL: bool = false;
// @include native_packed.wgsli
// @include blur_packed.wgsli
