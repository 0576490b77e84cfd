// The registry member of GaussianBlur: a direct 2D Gaussian in f32 with weights
// exp(-(dx^2 + dy^2) / (2 sigma^2)) over clamped coordinates, the normalised sum
// plus 0.5 clamped to a byte. The radius is 0 for sigma <= 0 or NaN, min(max(w,
// h), 64) once sigma reaches that bound / 3, else ceil(3 sigma).
// @include blur_direct.wgsli

struct Params {
    width: u32,
    height: u32,
    mode: u32,
    word3: u32,
    sigma: f32,
}

fn filtered(x: i32, y: i32) -> vec4<u32> {
    let sigma = params.sigma;
    if (!(sigma > 0.0)) {
        return pixel(x, y);
    }
    let bound = f32(min(max(params.width, params.height), 64u));
    var r = i32(bound);
    if (sigma < bound / 3.0) {
        r = i32(ceil(3.0 * sigma));
    }
    let scale = -1.0 / (2.0 * sigma * sigma);
    var sum = vec4<f32>(0.0);
    var total = 0.0;
    for (var dy = -r; dy <= r; dy = dy + 1) {
        for (var dx = -r; dx <= r; dx = dx + 1) {
            let w = exp(f32(dx * dx + dy * dy) * scale);
            sum = sum + w * vec4<f32>(pixel(x + dx, y + dy));
            total = total + w;
        }
    }
    return vec4<u32>(clamp(sum / total + vec4<f32>(0.5), vec4<f32>(0.0), vec4<f32>(255.0)));
}
