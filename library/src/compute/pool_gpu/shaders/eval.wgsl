// Point table: sample c of band k becomes byte k of table[c]; the host packs the
// bands of the source mode into the table's words (one band repeated for L).
@group(0) @binding(0) var<storage, read> input: array<u32>;
@group(0) @binding(1) var<storage, read_write> output: array<u32>;
@group(0) @binding(2) var<uniform> params: Params;
@group(0) @binding(3) var<storage, read> table: array<u32>;
// @include byte_params.wgsli

@compute @workgroup_size(16, 16, 1)
fn main(@builtin(global_invocation_id) id: vec3<u32>) {
    if (id.x >= params.width || id.y >= params.height) {
        return;
    }
    let idx = id.y * params.width + id.x;
    let p = input[idx];
    var result = (table[p & 0xFFu] & 0xFFu) | (table[(p >> 8u) & 0xFFu] & 0xFF00u) |
                 (table[(p >> 16u) & 0xFFu] & 0xFF0000u);
    if (params.mode == 1u || params.mode == 3u || params.mode == 4u) {
        result = result | (table[p >> 24u] & 0xFF000000u);
    } else {
        result = result | 0xFF000000u;
    }
    output[idx] = result;
}
