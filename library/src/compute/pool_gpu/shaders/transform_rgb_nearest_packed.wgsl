// Nearest affine Transform of RGB pixels packed as a byte stream (pixel p at
// bytes 3p to 3p + 2): invocation g owns output pixels 4g to 4g + 3 and words 3g
// to 3g + 2, so no two write one word; outside samples take the fill's low three
// bytes. Words are written only below (3 x pixels + 3) / 4.
// @include transform_walk.wgsli
// @include transform_packed.wgsli

fn pixel(p: u32, pixels: u32) -> u32 {
    if (p >= pixels) {
        return 0u;
    }
    let s = walk(p % params.out_w, p / params.out_w);
    if (!s.inside) {
        return params.fill & 0xFFFFFFu;
    }
    let i = 3u * s.index;
    return source_byte(i) | (source_byte(i + 1u) << 8u) | (source_byte(i + 2u) << 16u);
}

fn unit(g: u32) {
    let pixels = params.out_w * params.out_h;
    if (4u * g >= pixels) {
        return;
    }
    let c0 = pixel(4u * g, pixels);
    let c1 = pixel(4u * g + 1u, pixels);
    let c2 = pixel(4u * g + 2u, pixels);
    let c3 = pixel(4u * g + 3u, pixels);
    let words = (3u * pixels + 3u) / 4u;
    let words3 = array<u32, 3>(c0 | (c1 << 24u), (c1 >> 8u) | (c2 << 16u), (c2 >> 16u) | (c3 << 8u));
    for (var k = 0u; k < 3u; k = k + 1u) {
        if (3u * g + k < words) {
            output[3u * g + k] = words3[k];
        }
    }
}
