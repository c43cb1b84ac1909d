#include "modules/PostFileModule.h"

#include "framework/FileStorage.h"
#include "platform/Text.h"

namespace Tarnwick::Modules {

PostFileModule::PostFileModule() : ModuleBase(ClassName), allowedMethods_{"POST"} {}

bool PostFileModule::Process(RequestContext& context, const std::string& path) {
    if (Platform::IsBlank(path)) return false;
    const auto& request = context.Request();
    if (!Platform::EqualsIgnoreCase(request.HttpMethod(), "post")) return false;
    // A chunked body announces -1 and is not taken.
    if (!request.HasEntityBody() || request.ContentLength64() <= 0) return false;

    // The body stays untouched for any later reader; an ASCII body is its own
    // UTF-8 text and is used in place.
    const std::string& bytes = request.Body();
    // Declared outside the if because body may point into it until the file is written.
    std::string decoded;
    std::string_view body = bytes;
    if (!Platform::IsAscii(bytes)) {
        decoded = Platform::DecodeUtf8(bytes);
        body = decoded;
    }
    WriteFileAndResponse(context, path, body, request.ContentType());
    return true;
}

void PostFileModule::WriteFileAndResponse(RequestContext& context, const std::string& path, std::string_view body,
                                          std::optional<std::string_view> contentType) {
    // Header values come as bytes: decoded first, a byte that begins no
    // character cannot take the letters after it along.
    std::string type = Platform::ToLower(Platform::DecodeUtf8(contentType.value_or(std::string_view{})));
    std::string fileName = path;
    std::string_view mediaType;
    if (type.find("json") != std::string::npos) {
        fileName += ".post.json";
        mediaType = "application/json";
    } else if (type.find("xml") != std::string::npos) {
        fileName += ".post.xml";
        mediaType = "text/xml";
    } else {
        fileName += ".post.txt";
        mediaType = "text/plain";
    }

    bool form = type.find("form-urlencoded") != std::string::npos;
    StoreFileAndRespond(*this, context, fileName, mediaType, [&](Platform::StagedFile& file) {
        if (form) {
            file.Write(Platform::FormBodyLines(body));
        } else {
            file.Write(body);
        }
    });
}

}  // namespace Tarnwick::Modules
