#include "modules/JsonBase64UploadModule.h"

#include <cstdint>
#include <cstring>

#include "framework/FileStorage.h"
#include "framework/KeyFiles.h"
#include "platform/Base64.h"
#include "platform/Files.h"
#include "platform/Text.h"

namespace Tarnwick::Modules {

namespace {

constexpr std::string_view kJson = "application/json";

}  // namespace

JsonBase64UploadModule::JsonBase64UploadModule() : ModuleBase(ClassName), allowedMethods_{"post"} {
    table_ = LoadPrimaryKeyTable("base64.key");
}

Base64Table JsonBase64UploadModule::LoadPrimaryKeyTable(const std::string& file) {
    Base64Table table;
    try {
        auto lines = ReadKeyFileLines(file);
        if (!lines) return table;
        for (const auto& line : *lines) {
            auto fields = Platform::Split(line, "=;");
            if (fields.size() != 4) continue;
            std::string key(Platform::TrimAscii(fields[0], " /"));
            Base64Entry entry{std::string(Platform::Trim(fields[1])), std::string(Platform::Trim(fields[2])),
                              std::string(Platform::TrimAscii(fields[3], " ."))};
            // A repeated path ends the loading; the entries above it stay.
            if (!table.emplace(std::move(key), std::move(entry)).second) break;
        }
    } catch (const std::exception&) {
        // Keep what was read before the failure.
    }
    return table;
}

bool JsonBase64UploadModule::Process(RequestContext& context, const std::string& path) {
    auto it = table_.find(path);
    if (it == table_.end()) return false;
    const Base64Entry& entry = it->second;
    const auto& request = context.Request();

    if (Platform::EqualsIgnoreCase(request.HttpMethod(), "post") && !request.HasEntityBody()) {
        Response(context, 400, "Post content is invalid or missing.", kJson);
        return true;
    }

    // The body is searched in place, its values taken as views: a large
    // upload is not copied. An ASCII body is its own UTF-8 text. Plain names
    // match the bytes as they came, so they are searched first and the body
    // is checked to be ASCII only outside the base64 value, which holds only
    // the alphabet; any other body is decoded and searched again.
    const std::string& bytes = request.Body();
    std::string decoded;
    std::string_view body = bytes;
    std::optional<std::string_view> base64, name;
    auto lookUp = [&] {
        base64 = FindJsonBase64ValueIn(body, entry.base64Property);
        name = FindJsonPropertyValueIn(body, entry.nameProperty);
    };
    const bool plain = IsPlainPropertyName(entry.base64Property) && IsPlainPropertyName(entry.nameProperty);
    bool ascii;
    if (plain) {
        lookUp();
        std::size_t from = base64 ? static_cast<std::size_t>(base64->data() - body.data()) : body.size();
        std::size_t to = base64 ? from + base64->size() : body.size();
        ascii = Platform::IsAscii(body.substr(0, from)) && Platform::IsAscii(body.substr(to));
    } else {
        ascii = Platform::IsAscii(bytes);
    }
    if (!ascii) {
        decoded = Platform::DecodeUtf8(bytes);
        body = decoded;
        lookUp();
    } else if (!plain) {
        lookUp();
    }
    if (!base64) {
        Response(context, 400, "Missing '" + entry.base64Property + "' property.", kJson);
        return true;
    }
    WriteFileAndResponse(context, *base64, path, name ? std::string(*name) : entry.base64Property, entry.ending,
                         IsPlainPropertyName(entry.base64Property));
    return true;
}

void JsonBase64UploadModule::WriteFileAndResponse(RequestContext& context, std::string_view base64,
                                                  const std::string& folder, const std::string& fileName,
                                                  const std::string& ending, bool alphabetOnly) {
    // Checked before anything is created; then decoded in pieces straight
    // into the file. A value that a plain name found holds only the alphabet
    // and up to two "=" at its end, so its length alone tells whether it is
    // strict base64; any other text is read whole.
    if (alphabetOnly ? base64.size() % 4 != 0 : !Platform::DecodedBase64Size(base64)) {
        ResponseBadRequest(context, "Incorrect Base64 string.", kJson);
        return;
    }

    std::string filePath = Platform::JoinPath(folder, fileName + "." + ending);

    StoreFileAndRespond(*this, context, filePath, kJson, [&](Platform::StagedFile& file) {
        Platform::DecodeBase64InPieces(base64, [&](std::string_view piece) { file.Write(piece); });
    });
}

}  // namespace Tarnwick::Modules
