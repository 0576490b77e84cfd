// Grayscale into packed L.
@group(0) @binding(0) var<storage, read> input: array<u32>;
@group(0) @binding(1) var<storage, read_write> output: array<u32>;
@group(0) @binding(2) var<uniform> params: Params;
// @include byte_params.wgsli
// @include grey.wgsli
// @include packed_l_out.wgsli

fn sample(i: u32) -> u32 {
    return grey(input[i], params.mode);
}
