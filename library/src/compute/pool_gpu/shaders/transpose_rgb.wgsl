// A transpose of packed RGB bytes: each invocation owns four output pixels and
// the three words that hold them, so no two invocations write one word.
// @include rgb_packed.wgsli
// @include rgb_store.wgsli
// @include transpose_rgb.wgsli

@compute @workgroup_size(128, 1, 1)
fn main(@builtin(global_invocation_id) id: vec3<u32>) {
    let g = id.x;
    let n = params.width * params.height;
    if (4u * g >= n) {
        return;
    }
    var c = array<u32, 4>(0u, 0u, 0u, 0u);
    for (var k = 0u; k < 4u; k = k + 1u) {
        let q = 4u * g + k;
        if (q < n) {
            c[k] = load_rgb(source_pixel(q % params.width, q / params.width, params.method));
        }
    }
    store_four(g, c, output_words());
}
