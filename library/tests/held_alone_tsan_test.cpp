// Built with the thread sanitizer on its own (ctest runs it as held_alone_tsan): a holder that
// finds itself alone through `held_alone` writes into what another thread read before it let go.
// Without the acquire `held_alone` makes, the sanitizer reports the write and the read as a race,
// and the process ends with its report's status.

#include <cstdio>
#include <memory>
#include <numeric>
#include <thread>
#include <vector>

#include "held_alone.hpp"

int main() {
    int sum = 0;
    for (int round = 0; round < 20; ++round) {
        auto mine = std::make_shared<std::vector<int>>(64, round);
        std::thread reader([other = mine, &sum]() mutable {
            sum += std::accumulate(other->begin(), other->end(), 0);
            other.reset();  // its last read, then it lets go
        });
        while (!zarvel::held_alone(mine)) std::this_thread::yield();
        (*mine)[0] = -1;  // held alone: written where it lies
        reader.join();
    }
    std::printf("%d\n", sum);
    return 0;
}
