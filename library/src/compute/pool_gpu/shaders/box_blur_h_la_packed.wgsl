// The horizontal box pass of the blurs on native LA bytes, two pixels to a word.
const BYTES_PER_PIXEL: u32 = 2u;
const RADIUS_CAP: u32 = 64u;
const HORIZONTAL: bool = true;
// @include native_bytes.wgsli
// @include native_packed.wgsli
// @include blur_packed.wgsli
