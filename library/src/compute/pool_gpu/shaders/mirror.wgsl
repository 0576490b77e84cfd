// Mirror: output (x, y) is input (width - 1 - x, y).
// @include placement.wgsli

struct Params {
    width: u32,
    height: u32,
    mode: u32,
    word3: u32,
    out_width: u32,
    out_height: u32,
}

fn source(x: u32, y: u32) -> Source {
    return Source(true, y * params.width + (params.width - 1u - x));
}

fn outside() -> u32 {
    return 0u;
}
