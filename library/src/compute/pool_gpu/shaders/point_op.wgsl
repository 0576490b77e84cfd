// The remap of a histogram chain.
// @include table_remap.wgsli
// @include byte_params.wgsli
