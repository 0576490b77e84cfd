// The 3 x 3 binomial filter (1 2 1 / 2 4 2 / 1 2 1, sixteenths) on native LA bytes,
// L and A apart, two pixels to a word: (sum + 8) >> 4 in integers; the kernel
// words are not read. Border pixels and images under 3 x 3 copy their samples.
const BYTES_PER_PIXEL: u32 = 2u;
// @include native_bytes.wgsli
// @include native_packed.wgsli

struct Params {
    width: u32,
    height: u32,
    mode: u32,
    word3: u32,
}

fn row_sum(x: u32, y: u32, c: u32) -> u32 {
    return sample(x - 1u, y, c) + 2u * sample(x, y, c) + sample(x + 1u, y, c);
}

fn value(x: u32, y: u32, c: u32) -> u32 {
    if (params.width < 3u || params.height < 3u || x == 0u || y == 0u || x + 1u >= params.width ||
        y + 1u >= params.height) {
        return sample(x, y, c);
    }
    return (row_sum(x, y - 1u, c) + 2u * row_sum(x, y, c) + row_sum(x, y + 1u, c) + 8u) >> 4u;
}
