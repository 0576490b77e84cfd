// Channel-operation invert: every sample becomes 255 - v, alpha included.
// @include one_image.wgsli
// @include byte_params.wgsli
// @include complement.wgsli
