// The histograms of an equalization on transport words: R, G and B for the colour
// modes (one band for mode 0), of the pixels whose mask byte is not zero (every
// pixel without a mask, word 3 zero).
@group(0) @binding(0) var<storage, read> input: array<u32>;
@group(0) @binding(1) var<storage, read> mask: array<u32>;
@group(0) @binding(2) var<storage, read_write> histogram: array<atomic<u32>>;
@group(0) @binding(3) var<storage, read> params: Params;
// @include histogram_gather.wgsli

fn bands() -> u32 {
    return select(1u, 3u, params.mode == 2u || params.mode == 3u);
}

fn counted(i: u32) -> bool {
    return params.word3 == 0u || (mask[i] & 0xFFu) != 0u;
}

fn pixel_bands(i: u32) -> u32 {
    return input[i];
}
