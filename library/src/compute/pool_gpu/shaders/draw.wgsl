// The drawing operations: the host scan-converts onto a copy of the image with the
// CPU's own draw batch; this copies that canvas.
// @include host_copy.wgsli
// @include byte_params.wgsli
