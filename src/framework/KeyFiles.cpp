// Key-file loaders of ModuleBase. They never fail: a missing or unreadable
// file gives an empty set or table.
#include "framework/KeyFiles.h"

#include "framework/ModuleBase.h"
#include "platform/Files.h"
#include "platform/Text.h"

namespace Tarnwick::Modules {

std::optional<std::vector<std::string>> ReadKeyFileLines(const std::string& file) {
    if (!Platform::IsFile(file)) return std::nullopt;
    std::string text;
    try {
        text = Platform::ReadAllText(file);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    std::vector<std::string> entries;
    for (auto& line : Platform::SplitLines(text)) {
        if (Platform::IsBlank(line) || line.front() == '\'') continue;
        entries.push_back(std::move(line));
    }
    return entries;
}

KeySet ModuleBase::LoadHashSet(const std::string& file) {
    StaticInit();
    KeySet set;
    for (const auto& line : ReadKeyFileLines(file).value_or(std::vector<std::string>())) {
        set.Add(std::string(Platform::Trim(line)));
    }
    return set;
}

LookupTable ModuleBase::LoadLookupTable(const std::string& file) {
    StaticInit();
    LookupTable table;
    for (const auto& line : ReadKeyFileLines(file).value_or(std::vector<std::string>())) {
        auto parts = Platform::Split(line, '=');
        if (parts.size() != 2) continue;
        table.Add(std::string(Platform::TrimAscii(parts[0], " /")), std::string(Platform::Trim(parts[1])));
    }
    return table;
}

}  // namespace Tarnwick::Modules
