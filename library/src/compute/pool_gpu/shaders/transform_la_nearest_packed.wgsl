// Nearest affine Transform of LA pixels packed two to a word as 16-bit halves
// [L, A]: output word w holds pixels 2w and 2w + 1 of the flattened output;
// outside samples take the fill's two bytes, as the CPU writes them.
// @include transform_walk.wgsli
// @include transform_packed.wgsli

fn unit(w: u32) {
    let pixels = params.out_w * params.out_h;
    if (w >= (pixels + 1u) / 2u) {
        return;
    }
    var word = 0u;
    for (var k = 0u; k < 2u && 2u * w + k < pixels; k = k + 1u) {
        let p = 2u * w + k;
        let s = walk(p % params.out_w, p / params.out_w);
        let v = select(params.fill & 0xFFFFu, (input[s.index / 2u] >> (16u * (s.index % 2u))) & 0xFFFFu, s.inside);
        word = word | (v << (16u * k));
    }
    output[w] = word;
}
