#include "modules/RestfulModule.h"

namespace Tarnwick::Modules {

RestfulModule::RestfulModule() : allowedMethods_{"post", "get", "put", "delete"} {}

bool RestfulModule::Process(RequestContext&, const std::string&) { return false; }

}  // namespace Tarnwick::Modules
