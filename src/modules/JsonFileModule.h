#pragma once
#include <array>
#include <string_view>

#include "framework/ModuleBase.h"

namespace Tarnwick::Modules {

// Answers requests from canned JSON and text files named after the module
// path. Values of the query parameters listed in "query.key" add "/_value"
// segments to the path; a POST to a path listed in "json.key" picks its file by
// a property of the posted JSON, falling back to "_error" in the same folder.
class JsonFileModule : public ModuleBase {
public:
    static constexpr std::string_view ClassName = "JsonFileModule";

    // Endings tried, in this order, for every file named after a path.
    static constexpr std::array<std::string_view, 2> Extensions{".json", ".txt"};
    // Files that answer the root path, tried by exactly these names.
    static constexpr std::array<std::string_view, 4> DefaultFiles{"default", "home", "home.json", "home.txt"};

    JsonFileModule();
    const std::vector<std::string>& AllowedMethods() const override { return allowedMethods_; }
    bool Process(RequestContext& context, const std::string& path) override;

private:
    bool ResponseFile(RequestContext& context, const std::string& path);
    void ResponsePostFile(RequestContext& context, const std::string& path, const std::string& value);
    void ResponseDefault(RequestContext& context);

    // Answers 400 and returns false when `name` would leave the working directory.
    bool CheckConfined(RequestContext& context, const std::string& name);
    // Answers 200 from the first of name + ending that is a file; false when none is.
    bool ResponseFirstFile(RequestContext& context, const std::string& name);
    // Answers 200 with a file's bytes read as text.
    void ResponseText(RequestContext& context, std::string_view bytes);

    std::vector<std::string> allowedMethods_;
    KeySet queryKeys_;
    LookupTable lookup_;
};

}  // namespace Tarnwick::Modules
