// Spread: output pixel i is source pixel map[i], the map drawn on the host from the
// CPU's own generator. Words move whole, so every layout and mode is exact.
@group(0) @binding(0) var<storage, read> input: array<u32>;
@group(0) @binding(1) var<storage, read> source_of: array<u32>;
@group(0) @binding(2) var<storage, read_write> output: array<u32>;
@group(0) @binding(3) var<storage, read> params: Params;

// @include relocation_params.wgsli

@compute @workgroup_size(16, 16, 1)
fn main(@builtin(global_invocation_id) id: vec3<u32>) {
    if (id.x >= params.out_width || id.y >= params.out_height) {
        return;
    }
    let idx = id.y * params.out_width + id.x;
    // The map stays inside the image; the clamp only keeps a read in bounds.
    output[idx] = input[min(source_of[idx], params.width * params.height - 1u)];
}
