#pragma once
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "framework/ModuleBase.h"
#include "platform/Listener.h"

namespace Tarnwick {

using ModuleList = std::vector<std::shared_ptr<Modules::IModule>>;

// One module the server can create: a row of the module table.
struct ModuleRow {
    // The module's `Name`.
    std::string_view name;
    // The `MODULES` names that select it, as they read after the name
    // normalisation (trimmed, lower case, "module" removed); none when the
    // module exists only in the full set.
    std::vector<std::string_view> keys;
    // Whether the full set, used when `MODULES` selects nothing, holds it.
    bool inFullSet;
    std::shared_ptr<Modules::IModule> (*create)();
};

template <class Module>
std::shared_ptr<Modules::IModule> CreateModule() {
    return std::make_shared<Module>();
}

// The one server object: listener, accept thread, module list and dispatch.
class Tarnhost : public Modules::ModuleBase {
public:
    static constexpr std::string_view ClassName = "Tarnhost";

    Tarnhost(std::optional<std::string> name, int port);
    ~Tarnhost() override;

    bool Start();
    bool Stop();
    // The port the server listens on, after the range rule.
    int Port() const { return port_; }

    const std::vector<std::string>& AllowedMethods() const override { return allowedMethods_; }
    std::shared_ptr<const ModuleList> Modules() const;

    // The dispatch of one request; `path` is ignored.
    bool Process(Platform::RequestContext& context, const std::string& path) override;

    void Module_Event(Modules::IModule* sender, Modules::Events::ModuleEventArgs& e);
    void ReloadModules();
    static ModuleList CreateModulesByConfig();
    static std::shared_ptr<Modules::IModule> CreateModuleByName(const std::string& name);
    std::vector<std::string> ArrangeAllowedMethods() const;

    // Every module the server knows, in the order of the full set.
    static const std::vector<ModuleRow>& ModuleTable();
    // Lets a test build add its own modules to the table before the server
    // object exists; the shipped program adds none.
    static void AddModuleRows(const std::vector<ModuleRow>& rows);

private:
    void DispatchRequest();
    void AnswerError(Platform::RequestContext& context, const std::exception& error);
    Modules::ModuleEventHandler Handler();
    // Builds the new module list and puts it in place of the old one.
    void ReplaceModules();

    // A request takes the list as a whole under the lock, a reload replaces it
    // under the lock; nobody holds the lock while a module answers.
    mutable std::mutex modulesMutex_;
    std::shared_ptr<const ModuleList> modules_;
    // Reloads run one at a time; one asked for while another runs is served
    // by a single further run for all who asked meanwhile.
    std::mutex reloadMutex_;
    bool reloadRunning_ = false;
    bool reloadWanted_ = false;
    std::vector<std::string> allowedMethods_;
    std::string allowHeader_;
    std::unique_ptr<Platform::RequestListener> listener_;
    std::optional<std::thread> listenerThread_;
    std::atomic<bool> isRunning_{false};
    int port_ = 8080;
};

}  // namespace Tarnwick
