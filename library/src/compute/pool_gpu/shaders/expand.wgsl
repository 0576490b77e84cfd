// Expand by one border on every side: the input sits at (border, border) on a
// canvas of the fill word.
// @include placement.wgsli

struct Params {
    width: u32,
    height: u32,
    mode: u32,
    word3: u32,
    border: u32,
    fill: u32,
    out_width: u32,
    out_height: u32,
}

fn source(x: u32, y: u32) -> Source {
    let inside = x >= params.border && x - params.border < params.width &&
                 y >= params.border && y - params.border < params.height;
    return Source(inside, select(0u, (y - params.border) * params.width + x - params.border, inside));
}

fn outside() -> u32 {
    return params.fill;
}
