// The program with extra module classes that only tests use, selected by the
// MODULES names "throwbefore", "throwafter" and "status".
#include <stdexcept>
#include <string>
#include <vector>

#include "framework/ModuleBase.h"
#include "host/Program.h"
#include "host/Tarnhost.h"
#include "platform/Console.h"

namespace Tarnwick::Modules {

// Raises an error before answering anything.
class ThrowBeforeModule : public ModuleBase {
public:
    const std::vector<std::string>& AllowedMethods() const override { return methods_; }
    bool Process(RequestContext&, const std::string& path) override {
        throw std::runtime_error("Broken before answering " + path + "\nsecond line");
    }

private:
    std::vector<std::string> methods_{"GET", "POST"};
};

// Answers, then raises an error.
class ThrowAfterModule : public ModuleBase {
public:
    const std::vector<std::string>& AllowedMethods() const override { return methods_; }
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
    const std::vector<std::string>& AllowedMethods() const override { return methods_; }
    bool Process(RequestContext& context, const std::string& path) override {
        ResponseRawText(context, std::stoi(path), "text", "text/plain");
        return true;
    }

private:
    std::vector<std::string> methods_{"GET"};
};

}  // namespace Tarnwick::Modules

int main(int argc, char** argv) {
    using namespace Tarnwick;
    Tarnhost::SetExtraModuleFactory([](const std::string& key) -> std::shared_ptr<Modules::IModule> {
        if (key == "throwbefore") return std::make_shared<Modules::ThrowBeforeModule>();
        if (key == "throwafter") return std::make_shared<Modules::ThrowAfterModule>();
        if (key == "status") return std::make_shared<Modules::StatusModule>();
        return nullptr;
    });
    std::vector<std::string> args(argv + 1, argv + argc);
    Platform::Console::Exit(Program::Main(args));
}
