// Fit: the fractional crop box sampled onto the target, at crop_left + (x + 0.5) x
// crop_w / dst_w (likewise for y): nearest (filter code 0, the position truncated
// after clamping to the source) or bilinear.
// @include resample.wgsli

struct Params {
    width: u32,
    height: u32,
    mode: u32,
    word3: u32,
    dst_w: u32,
    dst_h: u32,
    crop_left: f32,
    crop_top: f32,
    crop_w: f32,
    crop_h: f32,
    filter_code: u32,
}

fn resampled(x: u32, y: u32) -> u32 {
    let cx = params.crop_left + (f32(x) + 0.5) * params.crop_w / f32(params.dst_w);
    let cy = params.crop_top + (f32(y) + 0.5) * params.crop_h / f32(params.dst_h);
    if (params.filter_code != 0u) {
        return channel_rule(bilinear(cx, cy));
    }
    let sx = u32(clamp(cx, 0.0, f32(params.width - 1u)));
    let sy = u32(clamp(cy, 0.0, f32(params.height - 1u)));
    return channel_rule(input[sy * params.width + sx]);
}
