// Grayscale into packed L. Word 3 set: the input is RGB triples, three bytes a
// pixel, rather than transport words.
@group(0) @binding(0) var<storage, read> input: array<u32>;
@group(0) @binding(1) var<storage, read_write> output: array<u32>;
@group(0) @binding(2) var<uniform> params: Params;
// @include byte_params.wgsli
// @include grey.wgsli
// @include packed_l_out.wgsli
// @include native_triple.wgsli

fn sample(i: u32) -> u32 {
    if (params.word_count == 1u) {
        return grey(native_triple(i), 2u);
    }
    return grey(input[i], params.mode);
}
