// The horizontal box pass of the blurs.
// @include box_blur_pass.wgsli
// @include blur_h_axis.wgsli
