#pragma once
#include "framework/ModuleBase.h"

namespace Tarnwick::Modules {

class JsonFileModule : public ModuleBase {
public:
    JsonFileModule();
    const std::vector<std::string>& AllowedMethods() const override { return allowedMethods_; }
    bool Process(RequestContext& context, const std::string& path) override;

private:
    std::vector<std::string> allowedMethods_;
};

}  // namespace Tarnwick::Modules
