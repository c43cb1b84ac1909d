#pragma once
// Facts about threads and cores that the log and the pools need, and the
// short look that comes before a wait.
#include <chrono>

namespace Tarnwick::Platform {

// The calling thread's number: positive, the same for all of the thread's
// life, different from every other living thread's.
long ThreadNumber();
// The cores this process may run on (its affinity, not the machine's count),
// at least 1.
unsigned AvailableCores();
// Names the calling thread for debuggers and `top -H` (at most 15 bytes).
void NameThisThread(const char* name);

// Looks at `done` for at most `limit` without giving up the core; true once
// it holds. For a wait that usually ends within microseconds, where sleeping
// and being woken would cost more than looking; a real wait follows.
template <class Done>
bool SpinFor(std::chrono::nanoseconds limit, Done done) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (unsigned i = 1;; ++i) {
        if (done()) return true;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
        if (i % 16 == 0 && std::chrono::steady_clock::now() >= until) return done();
    }
}

}  // namespace Tarnwick::Platform
