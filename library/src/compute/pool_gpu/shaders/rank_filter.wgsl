// Rank: the value of the given rank, clamped to the window's last.
// @include rank.wgsli

fn rank_index(n: u32) -> u32 {
    return min(params.rank, n - 1u);
}
