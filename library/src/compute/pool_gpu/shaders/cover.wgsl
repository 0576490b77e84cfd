// Cover: bilinear over the scaled cover image (nw x nh) at the centred crop's
// offset: the source position (crop_x + x + 0.5) x width / nw, likewise for y.
// @include resample.wgsli

struct Params {
    width: u32,
    height: u32,
    mode: u32,
    word3: u32,
    dst_w: u32,
    dst_h: u32,
    nw: u32,
    nh: u32,
    crop_x: u32,
    crop_y: u32,
}

fn resampled(x: u32, y: u32) -> u32 {
    let cx = (f32(params.crop_x + x) + 0.5) * f32(params.width) / f32(params.nw);
    let cy = (f32(params.crop_y + y) + 0.5) * f32(params.height) / f32(params.nh);
    return channel_rule(bilinear(cx, cy));
}
