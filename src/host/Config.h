#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Tarnwick {

// The settings of the process, read once from "simulator.key".
class Config {
public:
    std::uint16_t Port = 8080;
    std::vector<std::string> Modules;
    std::vector<std::string> DisallowMethods;

    // The characters that separate the entries of a list value.
    static constexpr const char* Separators = ",;";

    // The one Config of the process; the first use reads "simulator.key".
    static const Config& Current();
    // Reads a settings file; nullopt when it does not exist or cannot be read.
    static std::optional<Config> Load(const std::string& path);
};

}  // namespace Tarnwick
