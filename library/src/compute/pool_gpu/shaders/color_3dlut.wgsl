// A 3D colour table: per channel the cell i >> 18 and the weight (i >> 3) & 0x7FFF
// of i = value x scale, then interpolation along x, y and z in turn as
// (a (32768 - s) + b s) >> 15 over the table's signed 10.6 values, each result
// (v + 32) >> 6 clamped to a byte. Three output channels keep the input's fourth
// byte for RGBA and CMYK sources, else 255.
@group(0) @binding(0) var<storage, read> input: array<u32>;
@group(0) @binding(1) var<storage, read> table: array<u32>;
@group(0) @binding(2) var<storage, read_write> output: array<u32>;
@group(0) @binding(3) var<storage, read> params: Params;

struct Params {
    width: u32,
    height: u32,
    mode: u32,
    word3: u32,
    size_x: u32,
    size_y: u32,
    size_z: u32,
    channels: u32,
    scale_x: u32,
    scale_y: u32,
    scale_z: u32,
}

fn value_at(x: u32, y: u32, z: u32, c: u32) -> i32 {
    let word = table[(x + y * params.size_x + z * params.size_x * params.size_y) * params.channels + c];
    return (i32(word << 16u)) >> 16u;
}

fn interp(a: i32, b: i32, s: i32) -> i32 {
    return (a * (32768 - s) + b * s) >> 15u;
}

@compute @workgroup_size(16, 16, 1)
fn main(@builtin(global_invocation_id) id: vec3<u32>) {
    if (id.x >= params.width || id.y >= params.height) {
        return;
    }
    let at = id.y * params.width + id.x;
    let p = input[at];
    var rgb = vec3<u32>(p & 0xFFu);
    if (params.mode >= 2u) {
        rgb = vec3<u32>(p & 0xFFu, (p >> 8u) & 0xFFu, (p >> 16u) & 0xFFu);
    }
    let i = rgb * vec3<u32>(params.scale_x, params.scale_y, params.scale_z);
    let s = vec3<i32>((i >> vec3<u32>(3u)) & vec3<u32>(0x7FFFu));
    let sizes = vec3<u32>(params.size_x, params.size_y, params.size_z);
    let lo = min(i >> vec3<u32>(18u), sizes - vec3<u32>(1u));
    let hi = min(lo + vec3<u32>(1u), sizes - vec3<u32>(1u));
    var out = 0u;
    for (var c = 0u; c < params.channels; c = c + 1u) {
        let e00 = interp(value_at(lo.x, lo.y, lo.z, c), value_at(hi.x, lo.y, lo.z, c), s.x);
        let e10 = interp(value_at(lo.x, hi.y, lo.z, c), value_at(hi.x, hi.y, lo.z, c), s.x);
        let e01 = interp(value_at(lo.x, lo.y, hi.z, c), value_at(hi.x, lo.y, hi.z, c), s.x);
        let e11 = interp(value_at(lo.x, hi.y, hi.z, c), value_at(hi.x, hi.y, hi.z, c), s.x);
        let v = interp(interp(e00, e10, s.y), interp(e01, e11, s.y), s.z);
        out = out | (u32(clamp((v + 32) >> 6u, 0, 255)) << (8u * c));
    }
    if (params.channels == 3u) {
        let keep = params.mode == 3u || params.mode == 4u;
        out = out | select(0xFF000000u, p & 0xFF000000u, keep);
    }
    output[at] = out;
}
