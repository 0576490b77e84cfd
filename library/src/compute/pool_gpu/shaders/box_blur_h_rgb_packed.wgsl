// The horizontal box pass of the blurs on native RGB triples; the radius is not capped.
const BYTES_PER_PIXEL: u32 = 3u;
const RADIUS_CAP: u32 = 0xFFFFFFFFu;
const HORIZONTAL: bool = true;
// @include native_bytes.wgsli
// @include blur_packed.wgsli
// @include native_rgb_groups.wgsli
