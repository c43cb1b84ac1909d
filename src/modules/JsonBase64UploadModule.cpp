#include "modules/JsonBase64UploadModule.h"

namespace Tarnwick::Modules {

JsonBase64UploadModule::JsonBase64UploadModule() : allowedMethods_{"post"} {}

bool JsonBase64UploadModule::Process(RequestContext&, const std::string&) { return false; }

}  // namespace Tarnwick::Modules
