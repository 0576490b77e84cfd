// Rotate about the image centre in f32: output (x, y) samples the source at
// (cos dx + sin dy + cx, -sin dx + cos dy + cy), dx and dy measured from the
// output centre, bilinearly per byte (truncated); positions outside the source
// take the fill. The CPU positions and weights in binary64 with fused steps, so
// admission refuses this member; it stays the registry's contract for Rotate.
@group(0) @binding(0) var<storage, read> input: array<u32>;
@group(0) @binding(1) var<storage, read_write> output: array<u32>;
@group(0) @binding(2) var<storage, read> params: Params;

struct Params {
    width: u32,
    height: u32,
    mode: u32,
    word3: u32,
    cos_theta: u32,
    sin_theta: u32,
    fill: u32,
    expand: u32,
    out_width: u32,
    out_height: u32,
}

fn byte_at(x: u32, y: u32, c: u32) -> f32 {
    return f32((input[y * params.width + x] >> (8u * c)) & 0xFFu);
}

@compute @workgroup_size(16, 16, 1)
fn main(@builtin(global_invocation_id) id: vec3<u32>) {
    if (id.x >= params.out_width || id.y >= params.out_height) {
        return;
    }
    let cos_t = bitcast<f32>(params.cos_theta);
    let sin_t = bitcast<f32>(params.sin_theta);
    let w = f32(params.width);
    let h = f32(params.height);
    let dx = f32(id.x) - f32(params.out_width) * 0.5;
    let dy = f32(id.y) - f32(params.out_height) * 0.5;
    let sx = cos_t * dx + sin_t * dy + w * 0.5;
    let sy = -sin_t * dx + cos_t * dy + h * 0.5;
    let o = id.y * params.out_width + id.x;
    if (!(sx >= 0.0 && sx < w && sy >= 0.0 && sy < h)) {
        output[o] = params.fill;
        return;
    }
    let cx = clamp(sx, 0.0, w - 1.0);
    let cy = clamp(sy, 0.0, h - 1.0);
    let x0 = u32(floor(cx));
    let y0 = u32(floor(cy));
    let x1 = min(x0 + 1u, params.width - 1u);
    let y1 = min(y0 + 1u, params.height - 1u);
    let fx = cx - f32(x0);
    let fy = cy - f32(y0);
    var bytes = vec4<u32>(0u, 0u, 0u, 255u);
    for (var c = 0u; c < 4u; c++) {
        let top = byte_at(x0, y0, c) + (byte_at(x1, y0, c) - byte_at(x0, y0, c)) * fx;
        let bottom = byte_at(x0, y1, c) + (byte_at(x1, y1, c) - byte_at(x0, y1, c)) * fx;
        bytes[c] = u32(clamp(top + (bottom - top) * fy, 0.0, 255.0));
    }
    // Green and blue for the colour codes, alpha for LA and RGBA.
    let m = params.mode;
    if (m < 2u) {
        bytes.y = 0u;
        bytes.z = 0u;
    }
    if (m != 1u && m != 3u) {
        bytes.w = 255u;
    }
    output[o] = bytes.x | (bytes.y << 8u) | (bytes.z << 16u) | (bytes.w << 24u);
}
