// The noise effect: a copy of the host's noise, made by the CPU's own generator.
// @include host_copy.wgsli
// @include byte_params.wgsli
