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

@compute @workgroup_size(16, 16, 1)
fn main(@builtin(global_invocation_id) id: vec3<u32>) {
    if (id.x >= params.dst_w || id.y >= params.dst_h) {
        return;
    }
    let cx = params.crop_left + (f32(id.x) + 0.5) * params.crop_w / f32(params.dst_w);
    let cy = params.crop_top + (f32(id.y) + 0.5) * params.crop_h / f32(params.dst_h);
    var word = 0u;
    if (params.filter_code == 0u) {
        let sx = u32(clamp(cx, 0.0, f32(params.width - 1u)));
        let sy = u32(clamp(cy, 0.0, f32(params.height - 1u)));
        word = input[sy * params.width + sx];
    } else {
        word = bilinear(cx, cy);
    }
    output[id.y * params.dst_w + id.x] = channel_rule(word);
}
