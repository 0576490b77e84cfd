// Nearest affine Transform of L bytes packed four to a word: output word w holds
// pixels 4w to 4w + 3 of the flattened output (a word may cross a row end);
// outside samples take byte 0 of the fill, bytes past the last pixel are 0.
// @include transform_walk.wgsli
// @include transform_packed.wgsli

fn unit(w: u32) {
    let pixels = params.out_w * params.out_h;
    if (w >= (pixels + 3u) / 4u) {
        return;
    }
    var word = 0u;
    for (var k = 0u; k < 4u && 4u * w + k < pixels; k = k + 1u) {
        let p = 4u * w + k;
        let s = walk(p % params.out_w, p / params.out_w);
        let v = select(params.fill & 0xFFu, source_byte(s.index), s.inside);
        word = word | (v << (8u * k));
    }
    output[w] = word;
}
