// The histograms of an equalization: one 256-bin histogram per band (R, G, B;
// one band for mode 0) of the pixels whose mask byte is not zero (every pixel
// without a mask). Each workgroup counts its strided share in workgroup memory,
// then adds its bins to the batch's histogram.
@group(0) @binding(0) var<storage, read> input: array<u32>;
@group(0) @binding(1) var<storage, read> mask: array<u32>;
@group(0) @binding(2) var<storage, read_write> histogram: array<atomic<u32>>;
@group(0) @binding(3) var<uniform> params: Params;

struct Params {
    width: u32,
    height: u32,
    mode: u32,
    has_mask: u32,
}

var<workgroup> local_bins: array<atomic<u32>, 768>;

@compute @workgroup_size(256, 1, 1)
fn main(@builtin(local_invocation_index) lane: u32, @builtin(workgroup_id) group: vec3<u32>,
        @builtin(num_workgroups) groups: vec3<u32>) {
    for (var b = lane; b < 768u; b = b + 256u) {
        atomicStore(&local_bins[b], 0u);
    }
    workgroupBarrier();
    let n = params.width * params.height;
    let colour = params.mode == 2u || params.mode == 3u;
    let stride = groups.x * 256u;
    for (var i = group.x * 256u + lane; i < n; i = i + stride) {
        if (params.has_mask != 0u && (mask[i] & 0xFFu) == 0u) {
            continue;
        }
        let p = input[i];
        atomicAdd(&local_bins[p & 0xFFu], 1u);
        if (colour) {
            atomicAdd(&local_bins[256u + ((p >> 8u) & 0xFFu)], 1u);
            atomicAdd(&local_bins[512u + ((p >> 16u) & 0xFFu)], 1u);
        }
        // Stops before i + stride could wrap.
        if (i >= n - min(n, stride)) {
            break;
        }
    }
    workgroupBarrier();
    for (var b = lane; b < 768u; b = b + 256u) {
        let count = atomicLoad(&local_bins[b]);
        if (count != 0u) {
            atomicAdd(&histogram[b], count);
        }
    }
}
