// The program with extra module classes that only tests use, selected by the
// MODULES names "throwbefore", "throwafter" and "status".
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "framework/ModuleBase.h"
#include "host/Program.h"
#include "host/Tarnhost.h"
#include "platform/Console.h"

namespace Tarnwick::Modules {

// Raises an error before answering anything.
class ThrowBeforeModule : public ModuleBase {
public:
    // Static, so that main can put the same name into the module's row without creating an
    // instance.
    static constexpr std::string_view ClassName = "ThrowBeforeModule";
    ThrowBeforeModule() : ModuleBase(ClassName) {}
    // Returns a reference, so the list is a member that lives as long as the module.
    const std::vector<std::string>& AllowedMethods() const override { return methods_; }
    // The message holds a line feed, so whatever reports the error has to cope with text of two
    // lines, and it repeats the path to tie the error to its request.
    bool Process(RequestContext&, const std::string& path) override {
        throw std::runtime_error("Broken before answering " + path + "\nsecond line");
    }

private:
    std::vector<std::string> methods_{"GET", "POST"};
};

// Answers, then raises an error.
class ThrowAfterModule : public ModuleBase {
public:
    static constexpr std::string_view ClassName = "ThrowAfterModule";
    ThrowAfterModule() : ModuleBase(ClassName) {}
    const std::vector<std::string>& AllowedMethods() const override { return methods_; }
    // The order is the point: the response is given first, so the error reaches the caller when an
    // answer already exists. The throw ends every call, so no return value is needed.
    bool Process(RequestContext& context, const std::string&) override {
        Response(context, 200, "answered");
        throw std::runtime_error("Broken after answering");
    }

private:
    std::vector<std::string> methods_{"GET", "POST"};
};

// Answers with the status that the module path names, and a text.
class StatusModule : public ModuleBase {
public:
    static constexpr std::string_view ClassName = "StatusModule";
    StatusModule() : ModuleBase(ClassName) {}
    const std::vector<std::string>& AllowedMethods() const override { return methods_; }
    bool Process(RequestContext& context, const std::string& path) override {
        // std::stoi reads the leading digits, so the path "404" gives status 404. A path that does
        // not start with a number makes it throw, and the request then ends in an error instead of
        // a chosen status.
        ResponseRawText(context, std::stoi(path), "text", "text/plain");
        return true;
    }

private:
    std::vector<std::string> methods_{"GET"};
};

}  // namespace Tarnwick::Modules

// The rows have to be added before Program::Main runs, since that call does the program's work and
// the MODULES names must be known by then. Each row ties a class name and its selecting name to
// the function that creates the module.
int main(int argc, char** argv) {
    using namespace Tarnwick;
    using namespace Tarnwick::Modules;
    Tarnhost::AddModuleRows({
        {ThrowBeforeModule::ClassName, {"throwbefore"}, false, &CreateModule<ThrowBeforeModule>},
        {ThrowAfterModule::ClassName, {"throwafter"}, false, &CreateModule<ThrowAfterModule>},
        {StatusModule::ClassName, {"status"}, false, &CreateModule<StatusModule>},
    });
    // Leaves out argv[0], the program's own name, so Main receives just the arguments.
    std::vector<std::string> args(argv + 1, argv + argc);
    Platform::Console::Exit(Program::Main(args));
}
