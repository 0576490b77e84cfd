// Contain: bilinear, as Thumbnail, from the source position (x + 0.5) x width / dst_w.
// @include resample.wgsli
// @include bilinear_scaled.wgsli
