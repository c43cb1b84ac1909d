#include "modules/JsonFileModule.h"

#include "platform/Files.h"
#include "platform/Text.h"

namespace Tarnwick::Modules {

namespace {

constexpr std::string_view kJson = "application/json";

// The file's bytes, nullopt when no file of that name is there. A name with a
// NUL byte would be cut short by the file system and name another file, so it
// never counts as a file.
std::optional<std::string> ReadIfFile(const std::string& name) {
    if (name.find('\0') != std::string::npos) return std::nullopt;
    return Platform::ReadFileIfExists(name);
}

}  // namespace

JsonFileModule::JsonFileModule()
    : ModuleBase(ClassName),
      allowedMethods_{"get", "post"},
      queryKeys_(LoadHashSet("query.key")),
      lookup_(LoadLookupTable("json.key")) {}

bool JsonFileModule::Process(RequestContext& context, const std::string& modulePath) {
    const auto& request = context.Request();

    // Each listed query parameter adds one "/_value" segment.
    std::string path = modulePath;
    for (const auto& [name, value] : request.QueryParameters()) {
        if (!name || !queryKeys_.Contains(*name)) continue;
        std::string rewritten(Platform::TrimAsciiEnd(path, "/"));
        rewritten += "/_";
        rewritten += Platform::TrimAscii(value, "/");
        path = std::string(Platform::TrimAsciiStart(rewritten, "/"));
    }

    if (const std::string* property = lookup_.Find(path);
        property && Platform::EqualsIgnoreCase(request.HttpMethod(), "post") && request.HasEntityBody()) {
        // Body() is kept with the request, so the modules after this one read it whole.
        auto value = FindJsonPropertyValue(Platform::DecodeUtf8(request.Body()), *property);
        if (!value) return ResponseFile(context, path);
        ResponsePostFile(context, path, *value);
        return true;
    }

    if (Platform::IsBlank(path)) {
        ResponseDefault(context);
        return true;
    }
    return ResponseFile(context, path);
}

bool JsonFileModule::ResponseFile(RequestContext& context, const std::string& path) {
    // CheckConfined has already sent the 400, so true keeps the request from being answered twice.
    if (!CheckConfined(context, path)) return true;
    if (ResponseFirstFile(context, path)) return true;
    if (Platform::EqualsIgnoreCase(context.Request().HttpMethod(), "get")) {
        Response(context, 404, path + " is not found.", kJson);
        return true;
    }
    return false;
}

void JsonFileModule::ResponsePostFile(RequestContext& context, const std::string& path, const std::string& value) {
    std::string folder(Platform::TrimAsciiEnd(path, "/"));
    // For the path "login" and the value "bob" the order is login/bob.json, login/bob.txt,
    // login/_error.json, login/_error.txt.
    std::string chosen = folder + "/" + std::string(Platform::TrimAsciiStart(value, "/"));
    std::string fallback = folder + "/_error";
    // Both names are checked before either is opened, and the short circuit lets only the first
    // failing check send its 400.
    if (!CheckConfined(context, chosen) || !CheckConfined(context, fallback)) return;
    if (ResponseFirstFile(context, chosen) || ResponseFirstFile(context, fallback)) return;
    Response(context, 404, path + " is not found.", kJson);
}

void JsonFileModule::ResponseDefault(RequestContext& context) {
    for (std::string_view name : DefaultFiles) {
        if (auto bytes = ReadIfFile(std::string(name))) {
            ResponseText(context, *bytes);
            return;
        }
    }
    Response(context, 404, std::string(DefaultFiles.front()) + " is not found.", kJson);
}

bool JsonFileModule::CheckConfined(RequestContext& context, const std::string& name) {
    // Checking the name before its ending is added also catches a last ".."
    // segment, which the ending would hide.
    if (!Platform::LeavesWorkingDirectory(name)) return true;
    ResponseBadRequest(context, name + " is outside the working directory.", kJson);
    return false;
}

bool JsonFileModule::ResponseFirstFile(RequestContext& context, const std::string& name) {
    for (std::string_view extension : Extensions) {
        if (auto bytes = ReadIfFile(name + std::string(extension))) {
            ResponseText(context, *bytes);
            return true;
        }
    }
    return false;
}

void JsonFileModule::ResponseText(RequestContext& context, std::string_view bytes) {
    ResponseRawText(context, 200, Platform::DecodeTextFile(bytes), kJson);
}

}  // namespace Tarnwick::Modules
