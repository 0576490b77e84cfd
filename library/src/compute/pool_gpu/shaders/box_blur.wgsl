// The registry member of the blur: its horizontal box pass (batches run the
// __internal_blur_h and __internal_blur_v pair instead).
// @include box_blur_pass.wgsli
// @include blur_h_axis.wgsli
