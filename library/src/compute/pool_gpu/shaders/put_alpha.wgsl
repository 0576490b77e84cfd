// PutAlpha: byte 3 becomes the constant alpha; CMYK sources become their RGB first.
struct Params {
    width: u32,
    height: u32,
    mode: u32,
    word_count: u32,
    alpha: u32,
    source_mode: u32,
}
// @include one_image.wgsli
// @include cmyk_band.wgsli
// @include put_alpha.wgsli

fn pixel(p: u32, m: u32) -> u32 {
    return with_alpha(p, params.alpha, params.source_mode);
}
