// Median: the middle of the size^2 window values.
// @include rank.wgsli

fn rank_index(n: u32) -> u32 {
    return n / 2u;
}
