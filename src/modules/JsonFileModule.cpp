#include "modules/JsonFileModule.h"

namespace Tarnwick::Modules {

JsonFileModule::JsonFileModule() : allowedMethods_{"get", "post"} {}

bool JsonFileModule::Process(RequestContext&, const std::string&) { return false; }

}  // namespace Tarnwick::Modules
