#pragma once
#include <string>
#include <vector>

namespace Tarnwick {

class Program {
public:
    // The entry point; returns the exit code (0, -1 or -2).
    static int Main(const std::vector<std::string>& args);
};

}  // namespace Tarnwick
