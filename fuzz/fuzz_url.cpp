// URL decoding in several character sets, the split of a request target into
// path and query parameters, the module path and the working-directory test.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>

#include "platform/Http.h"
#include "platform/Text.h"

using namespace Tarnwick::Platform;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const char* const kCharsets[] = {"",         "utf-8",    "us-ascii",     "iso-8859-1", "utf-16",
                                            "utf-16be", "utf-32le", "windows-1252", "shift_jis",  "no-such-set"};
    FuzzedDataProvider input(data, size);
    const char* charset = kCharsets[input.ConsumeIntegralInRange<std::size_t>(0, std::size(kCharsets) - 1)];
    std::string target = input.ConsumeRemainingBytesAsString();

    std::string decoded = UrlDecode(target, charset);
    // Decoding always gives valid UTF-8: re-decoding it changes nothing.
    if (DecodeUtf8(decoded) != decoded) std::abort();
    (void)Utf16Length(decoded);
    (void)LeavesWorkingDirectory(decoded);

    IncomingRequest::Data request;
    request.method = "POST";
    request.target = target;
    request.host = "127.0.0.1:8080";
    request.headers = {{"Content-Type", std::string("text/plain; charset=") + charset}};
    request.hasBody = true;
    request.contentLength = 1;
    request.body = "x";
    IncomingRequest incoming(std::move(request));
    for (const auto& [name, value] : incoming.QueryParameters()) {
        if (name && DecodeUtf8(*name) != *name) std::abort();
        if (DecodeUtf8(value) != value) std::abort();
    }
    std::string path(TrimAsciiStart(UrlDecode(incoming.AbsolutePath()), "/"));
    (void)LeavesWorkingDirectory(path);
    return 0;
}
