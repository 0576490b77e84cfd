// ExtractBand into packed L. Word 3 set: the input is the image's own bytes,
// four to a word.
struct Params {
    width: u32,
    height: u32,
    mode: u32,
    native_bytes: u32,
    channel: u32,
}
@group(0) @binding(0) var<storage, read> input: array<u32>;
@group(0) @binding(1) var<storage, read_write> output: array<u32>;
@group(0) @binding(2) var<storage, read> params: Params;
// @include packed_l_out.wgsli

fn sample(i: u32) -> u32 {
    if (params.native_bytes != 0u) {
        let n = select(4u, params.mode + 1u, params.mode <= 2u);
        let at = i * n + params.channel;
        return (input[at / 4u] >> (8u * (at % 4u))) & 0xFFu;
    }
    // LA keeps its alpha in byte 3 of the transport word.
    let byte = select(params.channel, 3u, params.mode == 1u && params.channel == 1u);
    return (input[i] >> (8u * byte)) & 0xFFu;
}
