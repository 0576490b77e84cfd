// AlphaComposite of a same-size RGBA source over the destination, then a horizontal mirror, in one pass.
@group(0) @binding(0) var<storage, read> destination: array<u32>;
@group(0) @binding(1) var<storage, read> source: array<u32>;
@group(0) @binding(2) var<storage, read_write> output: array<u32>;
@group(0) @binding(3) var<uniform> params: Params;

struct Params {
    width: u32,
    height: u32,
    mode: u32,
    _pad: u32,
    src_w: u32,
    src_h: u32,
}

fn channel(s: u32, d: u32, coef1: u32, coef2: u32) -> u32 {
    let t = s * coef1 + d * coef2 + 16384u;
    return (((t >> 8u) + t) >> 8u) >> 7u;
}

fn over(src: u32, dst: u32) -> u32 {
    let sa = src >> 24u;
    if (sa == 0u) {
        return dst;
    }
    let da = dst >> 24u;
    let outa255 = sa * 255u + da * (255u - sa);
    let coef1 = (sa * 255u * 255u * 128u) / outa255;
    let coef2 = 255u * 128u - coef1;
    let x = outa255 + 128u;
    let a = ((x >> 8u) + x) >> 8u;
    var result = a << 24u;
    for (var k = 0u; k < 24u; k = k + 8u) {
        result = result | (channel((src >> k) & 0xFFu, (dst >> k) & 0xFFu, coef1, coef2) << k);
    }
    return result;
}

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
