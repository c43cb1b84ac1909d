#pragma once
// The line rule that every key file and "simulator.key" share.
#include <optional>
#include <string>
#include <vector>

namespace Tarnwick::Modules {

// The entry lines of a key file, in file order: neither blank nor a comment
// (a line whose first character is "'"). nullopt when the file is missing or
// cannot be read.
std::optional<std::vector<std::string>> ReadKeyFileLines(const std::string& file);

}  // namespace Tarnwick::Modules
