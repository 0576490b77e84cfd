// Point table: the host packs the bands of the source mode into the table's words
// (one band repeated for L).
// @include one_image.wgsli
// @include byte_params.wgsli
// @include table_pixel.wgsli
@group(0) @binding(3) var<storage, read> table: array<u32>;

fn pixel(p: u32, m: u32) -> u32 {
    return table_pixel(p, m);
}
