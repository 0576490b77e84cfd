// Flip: output (x, y) is input (x, height - 1 - y).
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
    return Source(true, (params.height - 1u - y) * params.width + x);
}

fn outside() -> u32 {
    return 0u;
}
