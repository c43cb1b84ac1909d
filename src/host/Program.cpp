/*
 * Runs the server until the process ends and turns a failure into an exit code. The port comes
 * from the first argument if that is an integer, otherwise from Config, and Tarnhost applies the
 * range rule. After a successful Start the main thread only swallows keys, so the usual end comes
 * through Console::Exit.
 */
#include "host/Program.h"

#include <cxxabi.h>

#include <memory>
#include <typeinfo>

#include "host/Config.h"
#include "host/Tarnhost.h"
#include "platform/Console.h"
#include "platform/Text.h"

namespace Tarnwick {

namespace {

// What the error report shows in place of a stack trace: the error's type.
std::string ErrorTrace(const std::exception& error) {
    int status = 0;
    char* name = abi::__cxa_demangle(typeid(error).name(), nullptr, nullptr, &status);
    std::string trace = "   at ";
    trace += status == 0 && name ? name : typeid(error).name();
    // The demangled name is allocated with malloc and belongs to the caller. On failure it is
    // null, which free accepts, and the mangled name is shown.
    std::free(name);
    return trace;
}

}  // namespace

int Program::Main(const std::vector<std::string>& args) {
    Platform::Console::SetInterruptHandler([] { Platform::Console::Exit(0); });

    // Declared outside the try block so that Stop is still reached after an exception.
    std::unique_ptr<Tarnhost> host;
    int exitCode = 0;
    try {
        int port;
        std::optional<std::int64_t> fromArgs;
        if (!args.empty()) fromArgs = Platform::ParseInteger(args[0], INT32_MIN, INT32_MAX);
        port = fromArgs ? static_cast<int>(*fromArgs) : Config::Current().Port;

        host = std::make_unique<Tarnhost>(std::nullopt, port);
        if (host->Start()) {
            Platform::Console::WriteLine("\nTarnhost runs on http://*:" + std::to_string(host->Port()));
            Platform::Console::WriteLine("Press [Ctrl-C] to stop...");
            for (;;) Platform::Console::ReadKey();
        }
        Platform::Console::WriteLine("Cannot start Tarnhost in port " + std::to_string(host->Port()) +
                                     ", maybe it has been occupied.");
        exitCode = -2;
    } catch (const std::exception& error) {
        // Writing to the console can throw too; the inner try keeps the exit code at -1.
        try {
            Platform::Console::WriteLine(std::string("Unhandled exception: ") + error.what() + ", " +
                                         ErrorTrace(error));
        } catch (...) {
        }
        exitCode = -1;
    }
    if (host) host->Stop();
    return exitCode;
}

}  // namespace Tarnwick
