// Offset with wrap-around: output (x, y) is input ((x - dx) mod w, (y - dy) mod h),
// dx and dy already reduced into [0, w) and [0, h) by the host.
// @include placement.wgsli

struct Params {
    width: u32,
    height: u32,
    mode: u32,
    word3: u32,
    dx: u32,
    dy: u32,
    out_width: u32,
    out_height: u32,
}

fn back(v: u32, d: u32, n: u32) -> u32 {
    return select(v - d, v + (n - d), v < d);
}

fn source(x: u32, y: u32) -> Source {
    return Source(true, back(y, params.dy, params.height) * params.width + back(x, params.dx, params.width));
}

fn outside() -> u32 {
    return 0u;
}
