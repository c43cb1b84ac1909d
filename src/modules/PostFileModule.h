#pragma once
#include <optional>
#include <string_view>

#include "framework/ModuleBase.h"

namespace Tarnwick::Modules {

// Stores the body of a POST as a file named after the module path, with an
// ending chosen by the content type.
class PostFileModule : public ModuleBase {
public:
    static constexpr std::string_view ClassName = "PostFileModule";

    PostFileModule();
    const std::vector<std::string>& AllowedMethods() const override { return allowedMethods_; }
    bool Process(RequestContext& context, const std::string& path) override;

private:
    void WriteFileAndResponse(RequestContext& context, const std::string& path, std::string_view body,
                              std::optional<std::string_view> contentType);

    std::vector<std::string> allowedMethods_;
};

}  // namespace Tarnwick::Modules
