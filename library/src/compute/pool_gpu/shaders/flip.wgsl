// Flip: output (x, y) is input (x, height - 1 - y).
// @include placement.wgsli
// @include relocation_params.wgsli

fn source(x: u32, y: u32) -> Source {
    return Source(true, (params.height - 1u - y) * params.width + x);
}

fn outside() -> u32 {
    return 0u;
}
