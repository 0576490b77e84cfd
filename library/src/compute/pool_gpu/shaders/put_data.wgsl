// PutData: pixel i takes the samples of data word i that lie inside the data;
// a pixel the data ends in keeps its other bytes, and the pixels past it are copied.
struct Params {
    width: u32,
    height: u32,
    mode: u32,
    _pad: u32,
    data_len: u32,
    data_mode: u32,
}
@group(0) @binding(0) var<storage, read> input: array<u32>;
@group(0) @binding(1) var<storage, read> data: array<u32>;
@group(0) @binding(2) var<storage, read_write> output: array<u32>;
@group(0) @binding(3) var<storage, read> params: Params;

// Samples per pixel of a pixel-mode code: L, P and "1" one; LA and PA two;
// RGB, YCbCr and HSV three; the others four.
fn channels(mode: u32) -> u32 {
    if (mode == 0u || mode == 4u || mode == 7u) {
        return 1u;
    }
    if (mode == 1u || mode == 5u) {
        return 2u;
    }
    if (mode == 2u || mode == 8u || mode == 9u) {
        return 3u;
    }
    return 4u;
}

@compute @workgroup_size(16, 16, 1)
fn main(@builtin(global_invocation_id) id: vec3<u32>) {
    if (id.x >= params.width || id.y >= params.height) {
        return;
    }
    let idx = id.y * params.width + id.x;
    let p = input[idx];
    let c = channels(params.data_mode);
    // A stored image holds at most 2^28 pixels, so idx * c fits.
    let start = idx * c;
    if (start >= params.data_len) {
        output[idx] = p;
        return;
    }
    let d = data[idx];
    if (c == 1u) {
        output[idx] = (d & 0xFFu) * 0x010101u | 0xFF000000u;
        return;
    }
    if (c == 2u) {
        let alpha = select(p & 0xFF000000u, (d >> 8u) << 24u, start + 1u < params.data_len);
        output[idx] = (d & 0xFFu) * 0x010101u | alpha;
        return;
    }
    var out = p;
    for (var k = 0u; k < c; k = k + 1u) {
        if (start + k < params.data_len) {
            let shift = 8u * k;
            out = (out & ~(0xFFu << shift)) | (d & (0xFFu << shift));
        }
    }
    if (c == 3u) {
        out = out | 0xFF000000u;
    }
    output[idx] = out;
}
