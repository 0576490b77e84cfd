// The exit's wait for the calls into the runtime in progress.

#include "process_exit.hpp"

#include <atomic>
#include <thread>

#include "forked_child.hpp"

namespace zarvel::process_exit {

namespace {

// Two flags read in opposite orders (a call counts itself then reads the exit, the exit marks
// itself then reads the count), sequentially consistent: either the call sees the exit begun,
// or the exit sees the call counted.
struct Gate {
    std::atomic<bool> exiting{false};
    std::atomic<std::uint32_t> calls{0};
    // A child has none of the calls of threads that did not come along (a call made in an
    // earlier generation gives nothing back); an exit begun before the fork is still begun.
    forked_child::Renewal renewal{*this, [](Gate& g) noexcept { g.calls.store(0); }};
};

Gate g_gate;  // nothing to destroy: it lasts until the process ends

// Pushed on, never taken off: no lock, so a fork splits nothing.
std::atomic<Idler*> g_idlers{nullptr};

bool all_idle() noexcept {
    bool idle = true;
    for (const Idler* i = g_idlers.load(); i != nullptr; i = i->next) {
        if (i->generation == forked_child::generation() && !i->idle(*i)) idle = false;
    }
    return idle;
}

}  // namespace

RuntimeCall::RuntimeCall() noexcept : admitted_(true), generation_(forked_child::generation()) {
    g_gate.calls.fetch_add(1);
    if (g_gate.exiting.load()) {
        g_gate.calls.fetch_sub(1);
        admitted_ = false;
    }
}

RuntimeCall::~RuntimeCall() {
    if (admitted_ && generation_ == forked_child::generation()) g_gate.calls.fetch_sub(1);
}

void begin_exit() noexcept {
    if (g_gate.exiting.exchange(true)) return;
    const auto deadline = std::chrono::steady_clock::now() + CALL_WAIT;
    // Most calls take microseconds, a start a second or so: a poll each millisecond costs the
    // exit nothing it would notice.
    while (g_gate.calls.load() != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The driver's threads run on with work already submitted (and compile and free what it
    // needs there), and its exit handlers would tear their state down beside them.
    while (!all_idle() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void add_idler(Idler& idler) noexcept {
    Idler* head = g_idlers.load();
    do {
        idler.next = head;
    } while (!g_idlers.compare_exchange_weak(head, &idler));
}

bool exit_begun() noexcept { return g_gate.exiting.load(); }

}  // namespace zarvel::process_exit
