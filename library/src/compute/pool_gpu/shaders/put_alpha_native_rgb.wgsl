// PutAlpha of a constant on packed RGB bytes: one RGBA word per pixel.
struct Params {
    width: u32,
    height: u32,
    alpha: u32,
    input_bytes: u32,
}
// @include rgb_packed.wgsli

@compute @workgroup_size(16, 16, 1)
fn main(@builtin(global_invocation_id) id: vec3<u32>) {
    if (id.x >= params.width || id.y >= params.height) {
        return;
    }
    let p = id.y * params.width + id.x;
    if (3u * p + 2u >= params.input_bytes) {
        return;
    }
    output[p] = load_rgb(p) | ((params.alpha & 0xFFu) << 24u);
}
