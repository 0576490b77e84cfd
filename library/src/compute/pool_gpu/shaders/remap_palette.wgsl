// Palette remap: every colour byte through the inverse index table, as the CPU
// maps the index image (or the colours of an RGB layout); the result is opaque,
// and green and blue are written only by the colour modes.
// @include one_image.wgsli
// @include byte_params.wgsli
@group(0) @binding(3) var<storage, read> table: array<u32>;

fn pixel(p: u32, m: u32) -> u32 {
    var out = table[p & 0xFFu] & 0xFFu;
    if (m >= 2u) {
        out = out | (table[(p >> 8u) & 0xFFu] & 0xFF00u) | (table[(p >> 16u) & 0xFFu] & 0xFF0000u);
    }
    return out | 0xFF000000u;
}
