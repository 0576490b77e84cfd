// The histogram of an equalization on native L bytes, every pixel counted (bytes
// of the last word past the image are not pixels).
@group(0) @binding(0) var<storage, read> input: array<u32>;
@group(0) @binding(1) var<storage, read_write> histogram: array<atomic<u32>>;
@group(0) @binding(2) var<storage, read> params: Params;
// @include histogram_gather.wgsli

fn bands() -> u32 {
    return 1u;
}

fn counted(i: u32) -> bool {
    return true;
}

fn pixel_bands(i: u32) -> u32 {
    return (input[i / 4u] >> (8u * (i % 4u))) & 0xFFu;
}
