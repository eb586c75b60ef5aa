/*
 * Builds the three failure messages and throws `Panic` with them. `panic` first writes the message
 * with file, line and column to standard error, unless a `QuietPanics` lives on the same thread
 * and keeps its per-thread count above zero.
 */
#include "core/panic.h"

#include <cstdio>

namespace tandrel {

namespace {
// A count rather than a flag, so that nested `QuietPanics` stay quiet until the outermost one
// ends.
thread_local unsigned QUIET_PANICS = 0;
}

QuietPanics::QuietPanics() { ++QUIET_PANICS; }
QuietPanics::~QuietPanics() { --QUIET_PANICS; }

void panic(std::string message, std::source_location loc) {
    if (QUIET_PANICS != 0) throw Panic(std::move(message));
    std::fprintf(stderr, "tandrel panicked at %s:%u:%u:\n%s\n", loc.file_name(), static_cast<unsigned>(loc.line()),
                 static_cast<unsigned>(loc.column()), message.c_str());
    std::fflush(stderr);
    throw Panic(std::move(message));
}

void panic_condition(const char* condition, std::source_location loc) {
    panic(std::string("assertion failed: ") + condition, loc);
}

void panic_eq(std::string_view text, const std::string& left, const std::string& right, std::source_location loc) {
    std::string m = "assertion `left == right` failed: ";
    m += text;
    m += "\n  left: ";
    m += left;
    m += "\n right: ";
    m += right;
    panic(std::move(m), loc);
}

// Takes (len, index) while `check_index` takes (index, len); for example, len 3 and index 5 give
// "the len is 3 but the index is 5".
void panic_index(size_t len, size_t index, std::source_location loc) {
    panic("index out of bounds: the len is " + std::to_string(len) + " but the index is " + std::to_string(index), loc);
}

}  // namespace tandrel
