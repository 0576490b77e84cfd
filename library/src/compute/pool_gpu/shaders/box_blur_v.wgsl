// The vertical box pass of the blurs.
// @include box_blur_pass.wgsli

fn radius() -> u32 {
    return params.v_radius;
}

fn weight() -> u32 {
    return params.v_weight;
}

fn edge_weight() -> u32 {
    return params.v_edge_weight;
}

fn index_at(x: u32, y: u32, d: i32) -> u32 {
    return at_offset(y, d, params.height) * params.width + x;
}
