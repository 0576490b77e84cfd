// Merge of single bands. On transport words (any mode but the marker): band 0's
// byte 0 and the other bands' words, n = width x height apart, into one RGBA
// word per pixel. With mode NATIVE_RGB_FROM_L, three packed L planes become
// packed RGB: each invocation owns four pixels and their three output words;
// `width` is then the invocations a grid row, `height` the four-pixel groups,
// `_pad` the output word count and `num_bands` the pixel count.
struct Params {
    width: u32,
    height: u32,
    mode: u32,
    _pad: u32,
    num_bands: u32,
}
@group(0) @binding(0) var<storage, read> band0: array<u32>;
@group(0) @binding(1) var<storage, read> extra_bands: array<u32>;
@group(0) @binding(2) var<storage, read_write> output: array<u32>;
@group(0) @binding(3) var<storage, read> params: Params;
// @include rgb_store.wgsli

const NATIVE_RGB_FROM_L: u32 = 0x4D524742u;

fn band0_byte(k: u32) -> u32 {
    return (band0[k / 4u] >> (8u * (k % 4u))) & 0xFFu;
}

fn extra_byte(k: u32) -> u32 {
    return (extra_bands[k / 4u] >> (8u * (k % 4u))) & 0xFFu;
}

fn merge_native(g: u32) {
    let pixels = params.num_bands;
    var c = array<u32, 4>(0u, 0u, 0u, 0u);
    for (var k = 0u; k < 4u; k = k + 1u) {
        let q = 4u * g + k;
        if (q < pixels) {
            c[k] = band0_byte(q) | (extra_byte(q) << 8u) | (extra_byte(pixels + q) << 16u);
        }
    }
    store_four(g, c, params._pad);
}

@compute @workgroup_size(16, 16, 1)
fn main(@builtin(global_invocation_id) id: vec3<u32>) {
    if (params.mode == NATIVE_RGB_FROM_L) {
        let g = id.x + id.y * params.width;
        if (g < params.height) {
            merge_native(g);
        }
        return;
    }
    if (id.x >= params.width || id.y >= params.height) {
        return;
    }
    let i = id.y * params.width + id.x;
    let n = params.width * params.height;
    let r = band0[i] & 0xFFu;
    var g = 0u;
    var b = 0u;
    var a = 255u;
    let bands = params.num_bands;
    if (bands == 2u) {
        a = extra_bands[i] & 0xFFu;
    } else if (bands >= 3u) {
        g = extra_bands[i] & 0xFFu;
        b = extra_bands[n + i] & 0xFFu;
        if (bands >= 4u) {
            a = extra_bands[2u * n + i] & 0xFFu;
        }
    }
    output[i] = r | (g << 8u) | (b << 16u) | (a << 24u);
}
