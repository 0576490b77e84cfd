// Minimum: the least of the size^2 window values.
// @include rank.wgsli

fn rank_index(n: u32) -> u32 {
    return 0u;
}
