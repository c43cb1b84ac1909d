#pragma once
#include <string>

namespace Tarnwick::Modules {

// The name printed after a status number; a code without a name prints as its number.
std::string HttpStatusName(int status);

}  // namespace Tarnwick::Modules
