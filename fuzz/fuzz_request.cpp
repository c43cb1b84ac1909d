// Raw bytes through the connection's request parsing into the dispatch, with
// the full module set in a scratch working directory.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "FuzzSupport.h"
#include "host/Tarnhost.h"
#include "platform/Listener.h"
#include "platform/Text.h"

using namespace Tarnwick;

namespace {

Tarnhost& Host() {
    static Tarnhost* host = [] {
        FuzzSupport::EnterScratchDirectory(FuzzSupport::ModuleDataSet());
        return new Tarnhost("Tarnhost", 8080);
    }();
    return *host;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Tarnhost& host = Host();
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    for (auto& request : Platform::ParseRequests(bytes, "127.0.0.1").requests) {
        // The delayed exit would end the fuzzing run itself.
        if (Platform::ContainsIgnoreCase(Platform::UrlDecode(request.target), "shutdown")) continue;
        Platform::RequestContext context(std::move(request), [](Platform::OutgoingResponse&) {});
        host.Process(context, std::string());
        // Every request gets an answer, whatever it held.
        if (!context.Response().IsClosed()) std::abort();
    }
    return 0;
}
