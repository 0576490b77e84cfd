// The horizontal box pass of the blurs on native RGB triples.
const HORIZONTAL: bool = true;
// @include blur_rgb.wgsli
// @include rgb_packed.wgsli
// @include rgb_store.wgsli
// @include native_rgb_groups.wgsli
