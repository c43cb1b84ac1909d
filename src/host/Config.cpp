#include "host/Config.h"

#include "framework/KeyFiles.h"
#include "platform/Text.h"

namespace Tarnwick {

namespace {

// Empty entries are dropped; an entry of blanks only stays, as an empty name.
std::vector<std::string> ReadList(std::string_view value) {
    std::vector<std::string> list;
    for (std::string_view entry : Platform::Split(value, Config::Separators)) {
        if (!entry.empty()) list.emplace_back(Platform::Trim(entry));
    }
    return list;
}

}  // namespace

const Config& Config::Current() {
    static const Config current = [] {
        auto loaded = Load("simulator.key");
        return loaded ? *loaded : Config();
    }();
    return current;
}

std::optional<Config> Config::Load(const std::string& path) {
    auto lines = Modules::ReadKeyFileLines(path);
    if (!lines) return std::nullopt;
    Config result;
    for (const auto& line : *lines) {
        auto pieces = Platform::Split(line, '=');
        if (pieces.size() != 2) continue;
        std::string value(Platform::Trim(pieces[1]));
        std::string key(Platform::Trim(Platform::ToUpper(pieces[0])));
        if (key == "PORT") {
            if (auto port = Platform::ParseUnsigned(value, 65535)) result.Port = static_cast<std::uint16_t>(*port);
        } else if (key == "MODULES") {
            result.Modules = ReadList(value);
        } else if (key == "DISALLOWMETHODS") {
            result.DisallowMethods = ReadList(value);
        }
    }
    return result;
}

}  // namespace Tarnwick
