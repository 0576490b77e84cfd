// The horizontal box pass of the blurs on native L bytes, four pixels to a word.
const BYTES_PER_PIXEL: u32 = 1u;
const RADIUS_CAP: u32 = 64u;
const HORIZONTAL: bool = true;
// @include native_bytes.wgsli
// @include native_packed.wgsli
// @include blur_packed.wgsli
