// Zeroes the batch's histogram buffer, whatever its length.
@group(0) @binding(0) var<storage, read> input: array<u32>;
@group(0) @binding(1) var<storage, read_write> histogram: array<u32>;
@group(0) @binding(2) var<storage, read> params: Params;
// @include byte_params.wgsli

@compute @workgroup_size(256, 1, 1)
fn main(@builtin(local_invocation_index) lane: u32) {
    for (var i = lane; i < arrayLength(&histogram); i = i + 256u) {
        histogram[i] = 0u;
    }
}
