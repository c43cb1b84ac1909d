#pragma once
// The thread pool that runs request handlers. It keeps a few threads and adds
// one whenever work arrives and none is idle, so that handlers that block (a
// proxied call waiting on its target) never hold up the others; threads above
// the core count leave after a while without work.
#include <functional>

namespace Tarnwick::Platform {

class WorkerPool {
public:
    static void QueueUserWorkItem(std::function<void()> work);
};

}  // namespace Tarnwick::Platform
