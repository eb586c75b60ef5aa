// Interruption of long loops on the calling thread. The binding layer installs a poll that raises when the user
// pressed Ctrl-C; long loops call `poll_interrupt` every so often, so that every stage of a job stops within a
// fraction of a second. Without an installed poll it does nothing.
#pragma once

#include <cstddef>

namespace tandrel {

/// The installed poll: returns normally, or throws to end the running operation. Call only on the thread that
/// called into the library (never from a pool worker).
using InterruptPoll = void (*)();

/// Installs `poll` for the whole process (nullptr removes it).
void set_interrupt_poll(InterruptPoll poll);

/// Runs the installed poll, if any.
void poll_interrupt();

/// Polls once every `every` calls (a power of two): cheap enough for the body of a long loop.
class InterruptCounter {
  public:
    explicit InterruptCounter(size_t every = 4096) : mask_(every - 1) {}
    void tick() {
        if ((++count_ & mask_) == 0) poll_interrupt();
    }

  private:
    size_t mask_;
    size_t count_ = 0;
};

}  // namespace tandrel
