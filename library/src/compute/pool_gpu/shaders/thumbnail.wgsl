// Thumbnail: bilinear from the source position (x + 0.5) x width / dst_w, likewise for y.
// @include resample.wgsli
// @include bilinear_scaled.wgsli
