// Grayscale into packed L. Word 3 set: the input is triples, three bytes a pixel,
// rather than transport words: 1 for RGB, 2 for YCbCr (whose grey is Y).
// @include rgb_packed.wgsli
// @include byte_params.wgsli
// @include grey.wgsli
// @include cmyk_band.wgsli
// @include packed_l_out.wgsli

fn sample(i: u32) -> u32 {
    if (params.word_count != 0u) {
        return grey(load_rgb(i), select(2u, 0u, params.word_count == 2u));
    }
    if (params.mode == 4u) {
        return grey(cmyk_rgb(input[i]), 2u);
    }
    return grey(input[i], params.mode);
}
