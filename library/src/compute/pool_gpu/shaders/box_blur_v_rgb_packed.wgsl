// The vertical box pass of the blurs on native RGB triples.
const HORIZONTAL: bool = false;
// @include blur_rgb.wgsli
// @include rgb_packed.wgsli
// @include rgb_store.wgsli
// @include native_rgb_groups.wgsli
