#include "modules/CommandModule.h"

namespace Tarnwick::Modules {

CommandModule::CommandModule() : allowedMethods_{"GET"} {}

bool CommandModule::Process(RequestContext&, const std::string&) { return false; }

}  // namespace Tarnwick::Modules
