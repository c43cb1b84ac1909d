#pragma once
#include <optional>
#include <string>
#include <vector>

namespace Tarnwick::Modules::Events {

// What a module asks of the server when it raises its event.
class ModuleEventArgs {
public:
    explicit ModuleEventArgs(std::string eventName) : EventName(std::move(eventName)) {}

    std::string EventName;                           // "GetModules" or "Reload"
    std::optional<std::vector<std::string>> Result;  // filled in by the handler
    bool Handled = false;
};

}  // namespace Tarnwick::Modules::Events
