#include "modules/ProxyModule.h"

namespace Tarnwick::Modules {

ProxyModule::ProxyModule() : allowedMethods_{"get", "post", "put", "patch", "delete"} {}

bool ProxyModule::Process(RequestContext&, const std::string&) { return false; }

}  // namespace Tarnwick::Modules
