// Cost of the dispatch around small evaluations, with pipeline telemetry off
// and on (not a test).
// Built with -DZARVEL_BENCH=ON; the program is <build>/bench/dispatch_bench.

#include <chrono>
#include <cstdio>

#include "compute/telemetry.hpp"
#include "image/image.hpp"
#include "pending_op.hpp"

using namespace zarvel;

int main() {
    const image::Image base = *image::Image::new_(16, 16, "RGB", 0x102030);
    const auto run = [&](const char* name, bool telemetry) {
        compute::set_pipeline_telemetry(telemetry);
        constexpr int N = 200000;
        const auto a = std::chrono::steady_clock::now();
        for (int i = 0; i < N; ++i) {
            // Both operations are pushed onto the untouched base in each round, so the time covers
            // building the chain as well as evaluating it.
            const image::Image p = base.push_op(pipeline::PipelineOp::Invert{}).push_op(pipeline::PipelineOp::Flip{});
            auto px = p.materialized_shared();
            // The empty asm takes the pointer as input, which makes the compiler produce it
            // without adding an instruction of its own.
            asm volatile("" ::"r"(px->get()));
        }
        const auto b = std::chrono::steady_clock::now();
        std::printf("%s: %.0f ns per evaluation\n", name, std::chrono::duration<double, std::nano>(b - a).count() / N);
        // Switching telemetry off again matters beyond this lambda: the last loop in main measures
        // the recording call in its disabled state.
        compute::set_pipeline_telemetry(false);
    };
    run("telemetry off", false);
    run("telemetry on ", true);
    constexpr int M = 100000000;
    const auto a = std::chrono::steady_clock::now();
    for (int i = 0; i < M; ++i) compute::record_pipeline_operation_scalar_tail(1);
    const auto b = std::chrono::steady_clock::now();
    std::printf("gated record, off: %.2f ns\n", std::chrono::duration<double, std::nano>(b - a).count() / M);
}
