// The vertical resize pass of an RGBX Pad fused with its placement: canvas pixels
// outside the resized image take the fill; inside, all four bytes (the fourth is
// data, never premultiplied) are filtered down the intermediate's column with the
// 22-bit weights, as the byte path of the separable pair does.
// @include pad_params.wgsli
@group(0) @binding(0) var<storage, read> input: array<u32>;
@group(0) @binding(1) var<storage, read_write> output: array<u32>;
@group(0) @binding(2) var<storage, read> params: Params;
@group(0) @binding(3) var<storage, read> coefficients: array<i32>;

@compute @workgroup_size(16, 16, 1)
fn main(@builtin(global_invocation_id) id: vec3<u32>) {
    if (id.x >= params.dst_w || id.y >= params.dst_h) {
        return;
    }
    let at = id.y * params.dst_w + id.x;
    // Compared as distances, so nothing wraps.
    if (id.x < params.offset_x || id.y < params.offset_y || id.x - params.offset_x >= params.resized_w ||
        id.y - params.offset_y >= params.resized_h) {
        output[at] = params.fill;
        return;
    }
    let x = id.x - params.offset_x;
    let row = 3u * (id.y - params.offset_y);
    let first = u32(coefficients[row]);
    let count = u32(coefficients[row + 1u]);
    let weights = 3u * params.resized_h + u32(coefficients[row + 2u]);
    var word = 0u;
    for (var k = 0u; k < 4u; k = k + 1u) {
        var sum = 0;
        for (var t = 0u; t < count; t = t + 1u) {
            let p = input[(first + t) * params.resized_w + x];
            sum = sum + i32((p >> (8u * k)) & 0xFFu) * coefficients[weights + t];
        }
        word = word | (u32(clamp((sum + 2097152) >> 22u, 0, 255)) << (8u * k));
    }
    output[at] = word;
}
