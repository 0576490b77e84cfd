// Colorize: the grey level of each pixel indexes the host's RGB table (alpha 255).
// @include one_image.wgsli
// @include byte_params.wgsli
// @include grey.wgsli
@group(0) @binding(3) var<storage, read> table: array<u32>;

fn pixel(p: u32, m: u32) -> u32 {
    return table[grey(p, m)] | 0xFF000000u;
}
