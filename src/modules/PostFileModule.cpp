#include "modules/PostFileModule.h"

namespace Tarnwick::Modules {

PostFileModule::PostFileModule() : allowedMethods_{"POST"} {}

bool PostFileModule::Process(RequestContext&, const std::string&) { return false; }

}  // namespace Tarnwick::Modules
