#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "framework/ModuleBase.h"

namespace Tarnwick::Modules {

// What the build says about the program, looked up by kind.
struct AssemblyProductAttribute {
    std::string Product;
};
struct AssemblyVersionAttribute {
    std::string Version;
};

// Answers the "@" commands: lists, log housekeeping, the control panel,
// reload, shutdown and version.
class CommandModule : public ModuleBase {
public:
    static constexpr std::string_view ClassName = "CommandModule";

    CommandModule();
    const std::vector<std::string>& AllowedMethods() const override { return allowedMethods_; }
    bool Process(RequestContext& context, const std::string& path) override;

    // Total bytes of every file under the folder, sub-folders included.
    // Throws std::system_error when the folder cannot be read.
    static std::int64_t GetFolderSize(const std::string& folder);
    // Runs the action on a pool thread after the delay; returns at once.
    static void ExecuteDelayAction(int milliseconds, std::function<void()> action);
    // The build's attribute of that kind, or nullopt when the build has none.
    template <class Attribute>
    static std::optional<Attribute> GetAssemblyAttribute();

private:
    // Builds versionText once per process.
    static void StaticInit();

    using Handler = void (CommandModule::*)(RequestContext&);
    struct CommandEntry {
        std::string description;
        Handler handler;
    };

    void ListCommands(RequestContext& context);
    void ListKeyFiles(RequestContext& context);
    void ExecuteLogClear(RequestContext& context);
    void ListLogFiles(RequestContext& context);
    void ShowLogSize(RequestContext& context);
    void ListModules(RequestContext& context);
    void ShowPanel(RequestContext& context);  // ControlPanel.cpp
    void ExecuteReload(RequestContext& context);
    void ExecuteShutdown(RequestContext& context);
    void ShowVersion(RequestContext& context);

    std::vector<std::string> allowedMethods_;
    // In table order; ten rows, so a linear search beats a map.
    std::vector<std::pair<std::string, CommandEntry>> commands;

    // "Tarnwick v1.2.1.423": the product name and version of the build.
    static inline std::string versionText;
};

template <>
std::optional<AssemblyProductAttribute> CommandModule::GetAssemblyAttribute<AssemblyProductAttribute>();
template <>
std::optional<AssemblyVersionAttribute> CommandModule::GetAssemblyAttribute<AssemblyVersionAttribute>();

}  // namespace Tarnwick::Modules
