// The registry member of BoxBlur: the integer mean of the (2r + 1)^2 window
// (r capped at 64) as (sum x floor(65536 / (2r + 1)^2) + 32768) >> 16, capped at 255.
// @include blur_direct.wgsli

struct Params {
    width: u32,
    height: u32,
    mode: u32,
    word3: u32,
    radius: u32,
}

fn filtered(x: i32, y: i32) -> vec4<u32> {
    let r = i32(min(params.radius, 64u));
    var sum = vec4<u32>(0u);
    for (var dy = -r; dy <= r; dy = dy + 1) {
        for (var dx = -r; dx <= r; dx = dx + 1) {
            sum = sum + pixel(x + dx, y + dy);
        }
    }
    let side = u32(2 * r + 1);
    return min((sum * (65536u / (side * side)) + vec4<u32>(32768u)) >> vec4<u32>(16u), vec4<u32>(255u));
}
