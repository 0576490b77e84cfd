// Transpose by method (0 FLIP_LEFT_RIGHT, 1 FLIP_TOP_BOTTOM, 2 ROTATE_90, 3 ROTATE_180,
// 4 ROTATE_270, 5 TRANSPOSE, 6 TRANSVERSE; ROTATE_90 turns counter-clockwise). The
// input is width x height; the swapping methods give height x width.
// @include placement.wgsli

struct Params {
    width: u32,
    height: u32,
    mode: u32,
    word3: u32,
    method: u32,
    out_width: u32,
    out_height: u32,
}

fn source(x: u32, y: u32) -> Source {
    let sw = params.width;
    let sh = params.height;
    var p = vec2<u32>(x, y);
    switch params.method {
        case 0u: { p = vec2<u32>(sw - 1u - x, y); }
        case 1u: { p = vec2<u32>(x, sh - 1u - y); }
        case 2u: { p = vec2<u32>(sw - 1u - y, x); }
        case 3u: { p = vec2<u32>(sw - 1u - x, sh - 1u - y); }
        case 4u: { p = vec2<u32>(y, sh - 1u - x); }
        case 5u: { p = vec2<u32>(y, x); }
        case 6u: { p = vec2<u32>(sw - 1u - y, sh - 1u - x); }
        default: {}
    }
    return Source(true, p.y * sw + p.x);
}

fn outside() -> u32 {
    return 0u;
}
