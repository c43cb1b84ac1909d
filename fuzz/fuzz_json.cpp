// The JSON property lookups with arbitrary property names and bodies. Both
// come to them as decoded text (key files and bodies are decoded first).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <stdexcept>

#include "framework/ModuleBase.h"
#include "platform/Text.h"

using Tarnwick::Modules::ModuleBase;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    std::string name = Tarnwick::Platform::DecodeUtf8(input.ConsumeRandomLengthString(64));
    std::string body = Tarnwick::Platform::DecodeUtf8(input.ConsumeRemainingBytesAsString());
    try {
        auto value = ModuleBase::FindJsonPropertyValue(body, name);
        auto base64 = ModuleBase::FindJsonBase64Value(body, name);
        // A name without pattern syntax is matched without the regex engine;
        // in a non-capturing group it goes through the engine: both agree.
        if (name.find_first_of("\\^$.|?*+()[]{}") == std::string::npos) {
            if (value != ModuleBase::FindJsonPropertyValue(body, "(?:" + name + ")")) __builtin_trap();
            if (base64 != ModuleBase::FindJsonBase64Value(body, "(?:" + name + ")")) __builtin_trap();
        }
    } catch (const std::runtime_error&) {
        // A name that is no valid pattern piece is refused with an error.
    }
    return 0;
}
