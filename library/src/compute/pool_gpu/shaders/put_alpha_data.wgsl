// PutAlphaData: byte 3 becomes the mask's grey at the same pixel; CMYK sources
// become their RGB first.
struct Params {
    width: u32,
    height: u32,
    mode: u32,
    _pad: u32,
    _unused: u32,
    source_mode: u32,
}
@group(0) @binding(0) var<storage, read> input: array<u32>;
@group(0) @binding(1) var<storage, read> _unused_source: array<u32>;
@group(0) @binding(2) var<storage, read> mask: array<u32>;
@group(0) @binding(3) var<storage, read_write> output: array<u32>;
@group(0) @binding(4) var<storage, read> params: Params;
// @include cmyk_band.wgsli
// @include put_alpha.wgsli

@compute @workgroup_size(16, 16, 1)
fn main(@builtin(global_invocation_id) id: vec3<u32>) {
    if (id.x >= params.width || id.y >= params.height) {
        return;
    }
    let idx = id.y * params.width + id.x;
    output[idx] = with_alpha(input[idx], mask[idx], params.source_mode);
}
