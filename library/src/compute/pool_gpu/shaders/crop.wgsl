// Crop: output (x, y) is input (left + x, upper + y); beyond the input it is zero.
// @include placement.wgsli

struct Params {
    width: u32,
    height: u32,
    mode: u32,
    word3: u32,
    left: u32,
    upper: u32,
    crop_width: u32,
    crop_height: u32,
    out_width: u32,
    out_height: u32,
}

fn source(x: u32, y: u32) -> Source {
    // Compared as distances, so left + x never wraps.
    let inside = params.left < params.width && x < params.width - params.left &&
                 params.upper < params.height && y < params.height - params.upper;
    return Source(inside, select(0u, (params.upper + y) * params.width + params.left + x, inside));
}

fn outside() -> u32 {
    return 0u;
}
