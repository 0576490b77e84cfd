// Median of a 3 x 3 window (the size parameter is 3).
// @include rank.wgsli

fn rank_index(n: u32) -> u32 {
    return n / 2u;
}
