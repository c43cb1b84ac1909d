#pragma once
// Facts about threads and cores that the log and the pools need.

namespace Tarnwick::Platform {

// The calling thread's number: positive, the same for all of the thread's
// life, different from every other living thread's.
long ThreadNumber();
// The cores this process may run on (its affinity, not the machine's count),
// at least 1.
unsigned AvailableCores();

}  // namespace Tarnwick::Platform
