// BlendModule: x + alpha * (y - x) as one f32 fused multiply-add, clamped to 0..255 and truncated.
// @include two_image.wgsli

struct Params {
    width: u32,
    height: u32,
    mode: u32,
    word_count: u32,
    alpha: f32,
    _pad2: u32,
    _pad3: u32,
    _pad4: u32,
}

fn f(x: u32, y: u32) -> u32 {
    let fx = f32(x);
    return u32(clamp(fma(params.alpha, f32(y) - fx, fx), 0.0, 255.0));
}
