// The equalization table from the histograms: per band, with total the count, last
// the count of the highest filled bin and rest = total - last, entry i is
// min((rest / 510 + counts below i) / (rest / 255), 255); a band with fewer than two
// filled bins, or rest below 255, keeps the identity. Byte k of word i is band k's
// entry (band 0 repeated for mode 0); byte 3 is 255.
@group(0) @binding(0) var<storage, read> histogram: array<u32>;
@group(0) @binding(1) var<storage, read_write> table: array<u32>;
@group(0) @binding(2) var<storage, read> params: Params;
// @include byte_params.wgsli

@compute @workgroup_size(1, 1, 1)
fn main() {
    for (var i = 0u; i < 256u; i = i + 1u) {
        table[i] = 0xFF000000u;
    }
    let bands = select(1u, 3u, params.mode == 2u || params.mode == 3u);
    for (var b = 0u; b < 3u; b = b + 1u) {
        let source = select(0u, b, b < bands);
        var total = 0u;
        var last = 0u;
        var filled = 0u;
        for (var i = 0u; i < 256u; i = i + 1u) {
            let c = histogram[source * 256u + i];
            total = total + c;
            if (c != 0u) {
                last = c;
                filled = filled + 1u;
            }
        }
        let rest = total - last;
        let identity = filled < 2u || rest < 255u;
        let step = max(rest / 255u, 1u);
        var acc = rest / 510u;
        for (var i = 0u; i < 256u; i = i + 1u) {
            var v = i;
            if (!identity) {
                v = min(acc / step, 255u);
                acc = acc + histogram[source * 256u + i];
            }
            table[i] = table[i] | (v << (8u * b));
        }
    }
}
