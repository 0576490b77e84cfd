// Scale: nearest at the rounded output size (its factor is not read).
// @include resample.wgsli

struct Params {
    width: u32,
    height: u32,
    mode: u32,
    word3: u32,
    factor_numer: u32,
    dst_w: u32,
    dst_h: u32,
}

fn resampled(x: u32, y: u32) -> u32 {
    let sx = nearest_index(x, params.width, params.dst_w);
    let sy = nearest_index(y, params.height, params.dst_h);
    return channel_rule(input[sy * params.width + sx]);
}
