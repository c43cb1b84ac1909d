#pragma once
#include <string_view>
#include <unordered_map>

#include "framework/ModuleBase.h"

namespace Tarnwick::Modules {

// One line of base64.key: which properties of the posted JSON hold the base64
// text and the file name, and the ending of the stored file (without its dot).
struct Base64Entry {
    std::string base64Property;
    std::string nameProperty;
    std::string ending;
    bool operator==(const Base64Entry&) const = default;
};

using Base64Table = std::unordered_map<std::string, Base64Entry>;

// Decodes the base64 text of a JSON property and stores it as a file in the
// folder named by the module path.
class JsonBase64UploadModule : public ModuleBase {
public:
    static constexpr std::string_view ClassName = "JsonBase64UploadModule";

    JsonBase64UploadModule();
    const std::vector<std::string>& AllowedMethods() const override { return allowedMethods_; }
    bool Process(RequestContext& context, const std::string& path) override;

    // Reads the key file: "path = base64Property ; nameProperty ; ending", "="
    // and ";" alike. Stops at a repeated path, keeping what came before; a
    // missing or unreadable file gives an empty table. Never fails.
    static Base64Table LoadPrimaryKeyTable(const std::string& file);

private:
    // `alphabetOnly`: the text holds only the base64 alphabet and up to two
    // "=" at its end (as a lookup with a plain name finds it).
    void WriteFileAndResponse(RequestContext& context, std::string_view base64, const std::string& folder,
                              const std::string& fileName, const std::string& ending, bool alphabetOnly);

    std::vector<std::string> allowedMethods_;
    Base64Table table_;
};

}  // namespace Tarnwick::Modules
