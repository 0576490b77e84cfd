// The vertical box pass of the blurs on native RGB triples (the radius uncapped).
const BYTES_PER_PIXEL: u32 = 3u;
const RADIUS_CAP: u32 = 0xFFFFFFFFu;
const HORIZONTAL: bool = false;
// @include native_bytes.wgsli
// @include rgb_packed.wgsli
// @include blur_packed.wgsli
