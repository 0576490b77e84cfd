// A swapping transpose of packed RGB bytes through a 16 x 16 tile in workgroup
// memory (row stride 17), for output widths divisible by 4: the reads follow
// source rows and each invocation writes the three words of four output pixels.
// @include rgb_packed.wgsli
// @include rgb_store.wgsli
// @include transpose_rgb.wgsli

var<workgroup> tile: array<u32, 272>;

@compute @workgroup_size(4, 16, 1)
fn main(@builtin(workgroup_id) group: vec3<u32>, @builtin(local_invocation_id) local: vec3<u32>) {
    var method = params.method;
    if (method != 2u && method != 4u && method != 6u) {
        method = 5u;
    }
    let ox = 16u * group.x;
    let oy = 16u * group.y;
    for (var k = 0u; k < 4u; k = k + 1u) {
        // Output (ox + ly, oy + 4 lx + k), stored at row 4 lx + k, column ly.
        let x = ox + local.y;
        let y = oy + 4u * local.x + k;
        var v = 0u;
        if (x < params.width && y < params.height) {
            v = load_rgb(source_pixel(x, y, method));
        }
        tile[(4u * local.x + k) * 17u + local.y] = v;
    }
    workgroupBarrier();
    let x = ox + 4u * local.x;
    let y = oy + local.y;
    if (x >= params.width || y >= params.height) {
        return;
    }
    var c = array<u32, 4>(0u, 0u, 0u, 0u);
    for (var k = 0u; k < 4u; k = k + 1u) {
        c[k] = tile[local.y * 17u + 4u * local.x + k];
    }
    store_four((y * params.width + x) / 4u, c, output_words());
}
