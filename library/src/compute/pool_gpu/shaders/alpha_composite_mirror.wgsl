// AlphaComposite of a same-size RGBA source over the destination, then a horizontal mirror, in one pass.
@group(0) @binding(0) var<storage, read> destination: array<u32>;
@group(0) @binding(1) var<storage, read> source: array<u32>;
@group(0) @binding(2) var<storage, read_write> output: array<u32>;
@group(0) @binding(3) var<storage, read> params: Params;

// @include alpha_over.wgsli

@compute @workgroup_size(16, 16, 1)
fn main(@builtin(global_invocation_id) id: vec3<u32>) {
    // A source of another size writes nothing; the host never dispatches that case.
    if (params.src_w != params.width || params.src_h != params.height) {
        return;
    }
    if (id.x >= params.width || id.y >= params.height) {
        return;
    }
    let row = id.y * params.width;
    let mirrored = row + (params.width - 1u - id.x);
    output[row + id.x] = over(source[mirrored], destination[mirrored]);
}
