/*
 * Keeps one process-wide poll function that `set_interrupt_poll` replaces and `poll_interrupt`
 * calls whenever one is set.
 */
#include "core/interrupt.h"

#include <atomic>

namespace tandrel {

namespace {
std::atomic<InterruptPoll> installed{nullptr};
}

void set_interrupt_poll(InterruptPoll poll) { installed.store(poll, std::memory_order_relaxed); }

void poll_interrupt() {
    if (InterruptPoll poll = installed.load(std::memory_order_relaxed)) poll();
}

}  // namespace tandrel
