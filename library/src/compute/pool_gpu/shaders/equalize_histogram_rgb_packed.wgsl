// The histograms of an equalization on native RGB triples, under the mask when
// bit 0 of word 3 is set.
@group(0) @binding(0) var<storage, read> input: array<u32>;
@group(0) @binding(1) var<storage, read> mask: array<u32>;
@group(0) @binding(2) var<storage, read_write> histogram: array<atomic<u32>>;
@group(0) @binding(3) var<storage, read> params: Params;
// @include histogram_gather.wgsli

fn bands() -> u32 {
    return 3u;
}

fn counted(i: u32) -> bool {
    return (params.word3 & 1u) == 0u || (mask[i] & 0xFFu) != 0u;
}

fn byte_at(b: u32) -> u32 {
    return (input[b / 4u] >> (8u * (b % 4u))) & 0xFFu;
}

fn pixel_bands(i: u32) -> u32 {
    return byte_at(3u * i) | (byte_at(3u * i + 1u) << 8u) | (byte_at(3u * i + 2u) << 16u);
}
