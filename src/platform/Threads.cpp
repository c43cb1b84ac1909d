#include "platform/Threads.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <thread>

namespace Tarnwick::Platform {

long ThreadNumber() {
    static thread_local const long number = ::gettid();
    return number;
}

void NameThisThread(const char* name) { pthread_setname_np(pthread_self(), name); }

unsigned AvailableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<unsigned>(count);
    }
    unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? n : 1;
}

}  // namespace Tarnwick::Platform
