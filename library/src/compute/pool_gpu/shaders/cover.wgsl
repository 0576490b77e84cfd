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

@compute @workgroup_size(16, 16, 1)
fn main(@builtin(global_invocation_id) id: vec3<u32>) {
    if (id.x >= params.dst_w || id.y >= params.dst_h) {
        return;
    }
    let cx = (f32(params.crop_x + id.x) + 0.5) * f32(params.width) / f32(params.nw);
    let cy = (f32(params.crop_y + id.y) + 0.5) * f32(params.height) / f32(params.nh);
    output[id.y * params.dst_w + id.x] = channel_rule(bilinear(cx, cy));
}
