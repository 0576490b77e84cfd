// Grayscale into packed L. Word 3 set: the input is RGB triples, three bytes a
// pixel, rather than transport words.
// @include rgb_packed.wgsli
// @include byte_params.wgsli
// @include grey.wgsli
// @include cmyk_band.wgsli
// @include packed_l_out.wgsli

fn sample(i: u32) -> u32 {
    if (params.word_count == 1u) {
        return grey(load_rgb(i), 2u);
    }
    if (params.mode == 4u) {
        return grey(cmyk_rgb(input[i]), 2u);
    }
    return grey(input[i], params.mode);
}
