#pragma once
#include "framework/ModuleBase.h"

namespace Tarnwick::Modules {

class ProxyModule : public ModuleBase {
public:
    ProxyModule();
    const std::vector<std::string>& AllowedMethods() const override { return allowedMethods_; }
    bool Process(RequestContext& context, const std::string& path) override;

private:
    std::vector<std::string> allowedMethods_;
};

}  // namespace Tarnwick::Modules
