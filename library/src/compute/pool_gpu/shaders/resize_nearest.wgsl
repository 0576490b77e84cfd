// Nearest resize in one pass: the source position (x + 0.5) x width / dst_w in
// f32, floored and clamped, likewise for y. The fourth byte is data for LA, RGBA
// and every code from 4 up (a pure relocation), 255 otherwise; green and blue are
// kept from code 2 up.
// @include resample.wgsli

struct Params {
    width: u32,
    height: u32,
    mode: u32,
    word3: u32,
    dst_w: u32,
    dst_h: u32,
}

fn resampled(x: u32, y: u32) -> u32 {
    let row = nearest_index(y, params.height, params.dst_h);
    let p = input[row * params.width + nearest_index(x, params.width, params.dst_w)];
    let code = params.mode;
    var keep = 0x000000FFu;
    if (code >= 2u) {
        keep = keep | 0x00FFFF00u;
    }
    var fill = 0xFF000000u;
    if (code == 1u || code >= 3u) {
        keep = keep | 0xFF000000u;
        fill = 0u;
    }
    return (p & keep) | fill;
}
