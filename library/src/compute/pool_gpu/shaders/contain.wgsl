// Contain: bilinear, as Thumbnail, from the source position (x + 0.5) x width / dst_w, likewise for y.
// @include resample.wgsli

struct Params {
    width: u32,
    height: u32,
    mode: u32,
    word3: u32,
    dst_w: u32,
    dst_h: u32,
}

@compute @workgroup_size(16, 16, 1)
fn main(@builtin(global_invocation_id) id: vec3<u32>) {
    if (id.x >= params.dst_w || id.y >= params.dst_h) {
        return;
    }
    let cx = (f32(id.x) + 0.5) * f32(params.width) / f32(params.dst_w);
    let cy = (f32(id.y) + 0.5) * f32(params.height) / f32(params.dst_h);
    output[id.y * params.dst_w + id.x] = channel_rule(bilinear(cx, cy));
}
