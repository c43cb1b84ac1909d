#include "modules/WebServiceModule.h"

namespace Tarnwick::Modules {

WebServiceModule::WebServiceModule() : allowedMethods_{"Post"} {}

bool WebServiceModule::Process(RequestContext&, const std::string&) { return false; }

}  // namespace Tarnwick::Modules
