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

@compute @workgroup_size(16, 16, 1)
fn main(@builtin(global_invocation_id) id: vec3<u32>) {
    if (id.x >= params.dst_w || id.y >= params.dst_h) {
        return;
    }
    let sx = nearest_index(id.x, params.width, params.dst_w);
    let sy = nearest_index(id.y, params.height, params.dst_h);
    output[id.y * params.dst_w + id.x] = channel_rule(input[sy * params.width + sx]);
}
