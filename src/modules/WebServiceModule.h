#pragma once
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "framework/ModuleBase.h"

namespace Tarnwick::Modules {

// Answers SOAP calls to "*.asmx" with reply files: the service folder, the
// operation named in the SOAP body, and, when asmx.key names a key element
// for the operation, that element's text.
class WebServiceModule : public ModuleBase {
public:
    static constexpr std::string_view ClassName = "WebServiceModule";

    static constexpr std::array<std::string_view, 3> Extensions{".xml", ".soap", ".txt"};

    WebServiceModule();
    const std::vector<std::string>& AllowedMethods() const override { return allowedMethods_; }
    bool Process(RequestContext& context, const std::string& path) override;

    // The body decoded in the request's character set; nullopt without a body.
    static std::optional<std::string> ReadPostBody(const IncomingRequest& request);
    // The local name of the first child element of the first "Body" element.
    static std::optional<std::string> GetApiName(std::string_view xml);
    // The text of the first element named `elementName`; throws
    // std::invalid_argument when that is no valid XML name.
    static std::optional<std::string> GetPrimaryKey(std::string_view xml, std::string_view elementName);
    // The first of path + each extension that is a regular file.
    static std::optional<std::string> FindFile(const std::string& path);

    void ResponseFile(RequestContext& context, const std::string& operationPath, const std::optional<std::string>& key);

private:
    std::vector<std::string> allowedMethods_;
    LookupTable primaryKeys_;
};

}  // namespace Tarnwick::Modules
