// Mirror: output (x, y) is input (width - 1 - x, y).
// @include placement.wgsli
// @include relocation_params.wgsli

fn source(x: u32, y: u32) -> Source {
    return Source(true, y * params.width + (params.width - 1u - x));
}

fn outside() -> u32 {
    return 0u;
}
