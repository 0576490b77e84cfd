// Pad placement: the canvas takes the contained (already resized) image at its
// offset and the fill elsewhere. I and F words pass unchanged; the byte layouts
// keep green and blue from codes 2, 3, 4 and 6 and the fourth byte from codes 1,
// 3, 4 and 6 (0 and 255 otherwise).
// @include pad_params.wgsli
@group(0) @binding(0) var<storage, read> input: array<u32>;
@group(0) @binding(1) var<storage, read_write> output: array<u32>;
@group(0) @binding(2) var<storage, read> params: Params;

fn normalised(word: u32) -> u32 {
    let code = params.mode;
    if (code == 7u || code == 8u) {
        return word;
    }
    let colour = code == 2u || code == 3u || code == 4u || code == 6u;
    let fourth = code == 1u || code == 3u || code == 4u || code == 6u;
    return (word & 0xFFu) | select(0u, word & 0x00FFFF00u, colour) | select(0xFF000000u, word & 0xFF000000u, fourth);
}

@compute @workgroup_size(16, 16, 1)
fn main(@builtin(global_invocation_id) id: vec3<u32>) {
    if (id.x >= params.dst_w || id.y >= params.dst_h) {
        return;
    }
    // Compared as distances, so nothing wraps.
    let inside = id.x >= params.offset_x && id.y >= params.offset_y && id.x - params.offset_x < params.resized_w &&
                 id.y - params.offset_y < params.resized_h;
    var word = params.fill;
    if (inside) {
        word = input[(id.y - params.offset_y) * params.resized_w + id.x - params.offset_x];
    }
    output[id.y * params.dst_w + id.x] = normalised(word);
}
