// The once-cell: one producer under threads, stored failures, taking the value out.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "once_cell.hpp"
#include "result.hpp"

namespace once_cell_test {

using zarvel::Result;
using zarvel::once_cell::OnceCell;

// Checks a once-cell holding a Result: eight racing threads run a single producer, a stored
// failure stays final, and take() empties the cell so that a later producer can run.
TEST(OnceCell, OneProducerUnderManyThreads) {
    OnceCell<Result<int>> cell;
    std::atomic<int> runs{0};
    std::vector<std::thread> threads;
    std::vector<const Result<int>*> seen(8);
    for (int t = 0; t < 8; ++t) {
        // t is captured by value because the loop variable changes while threads start. Each
        // thread writes its own slot of seen, so those writes need no lock.
        threads.emplace_back([&, t] {
            seen[t] = &cell.get_or_init([&]() -> Result<int> {
                ++runs;
                // The sleep keeps the first producer busy long enough for other threads to reach
                // the unfinished cell.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                return 42;
            });
        });
    }
    // Joining comes before the reads below, which need the threads' writes to be complete.
    for (auto& th : threads) th.join();
    EXPECT_EQ(runs.load(), 1);
    for (const auto* s : seen) EXPECT_EQ(s, seen[0]);
    EXPECT_EQ(**seen[0], 42);
}

TEST(OnceCell, StoresAFailureAndNeverRetries) {
    OnceCell<Result<int>> cell;
    EXPECT_FALSE(cell.is_initialized());
    EXPECT_EQ(cell.get(), nullptr);
    const auto& first = cell.get_or_init([]() -> Result<int> {
        return std::unexpected(zarvel::error::internal_error("decode failed"));
    });
    ASSERT_FALSE(first);
    bool retried = false;
    const auto& again = cell.get_or_init([&]() -> Result<int> {
        retried = true;
        return 1;
    });
    EXPECT_FALSE(retried);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "decode failed");
    // A failed Result still fills the cell, so set() is refused just as after a success.
    EXPECT_FALSE(cell.set(Result<int>(3)));
}

TEST(OnceCell, TakeEmptiesTheCellForTheNextProducer) {
    OnceCell<Result<int>> cell;
    EXPECT_FALSE(cell.take().has_value());
    (void)cell.get_or_init([]() -> Result<int> { return 5; });
    const auto taken = cell.take();
    ASSERT_TRUE(taken.has_value());
    // The first star opens the optional, the second the Result inside.
    EXPECT_EQ(**taken, 5);
    EXPECT_FALSE(cell.is_initialized());
    EXPECT_EQ(cell.get(), nullptr);
    EXPECT_EQ(*cell.get_or_init([]() -> Result<int> { return 6; }), 6);
    EXPECT_FALSE(cell.set(Result<int>(7)));
}

}  // namespace once_cell_test
