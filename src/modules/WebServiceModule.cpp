#include "modules/WebServiceModule.h"

#include "platform/Files.h"
#include "platform/Text.h"
#include "util/XElementExtension.h"

namespace Tarnwick::Modules {

namespace {

constexpr std::string_view kInvalidPost = "Post content is invalid or missing.";

// The module path without a ".asmx" suffix written in any case; nullopt when
// it has none. The suffix is five characters, whatever bytes spell them.
std::optional<std::string> ServiceFolder(const std::string& path) {
    // Steps back five code points, the inner loop passing over UTF-8 continuation bytes
    // (10xxxxxx). "shop/Cart.asmx" has 14 bytes, so start ends at 9 and the folder is "shop/Cart".
    // A path of ".asmx" alone gives an empty folder, for which Process has its own test.
    std::size_t start = path.size();
    for (int n = 0; n < 5; ++n) {
        if (start == 0) return std::nullopt;
        do {
            --start;
        } while (start > 0 && (static_cast<unsigned char>(path[start]) & 0xC0) == 0x80);
    }
    if (!Platform::EqualsIgnoreCase(std::string_view(path).substr(start), ".asmx")) return std::nullopt;
    return path.substr(0, start);
}

// The byte-order mark that makes the text-file decoder read a UTF-16 or
// UTF-32 character set; empty for any other name. Unmarked UTF-16 and UTF-32
// are big-endian. The text-file decoder keeps the code-unit alignment after
// a bad unit, which iconv's byte-wise recovery does not.
std::string_view UnicodeMarkFor(std::string_view charset) {
    // Without case, "-" and "_", the spellings UTF-16LE, utf_16le and utf16le compare equal.
    std::string name;
    for (char c : Platform::ToLower(charset)) {
        if (c != '-' && c != '_') name += c;
    }
    if (name == "utf16le") return std::string_view("\xFF\xFE", 2);
    if (name == "utf16be" || name == "utf16") return std::string_view("\xFE\xFF", 2);
    // The explicit length keeps the zero bytes, at which a conversion from a plain literal would
    // stop.
    if (name == "utf32le") return std::string_view("\xFF\xFE\x00\x00", 4);
    if (name == "utf32be" || name == "utf32") return std::string_view("\x00\x00\xFE\xFF", 4);
    return {};
}

bool StartsWithByteOrderMark(std::string_view bytes) {
    using namespace std::string_view_literals;
    return bytes.starts_with("\xEF\xBB\xBF"sv) || bytes.starts_with("\xFF\xFE"sv) || bytes.starts_with("\xFE\xFF"sv) ||
           bytes.starts_with("\x00\x00\xFE\xFF"sv);
}

// The namespace-free root of a document; nullopt when the text is blank or no XML.
std::optional<Platform::XmlElementNode> ParseRoot(std::string_view xml) {
    if (Platform::IsBlank(xml)) return std::nullopt;
    std::optional<Platform::XmlElementNode> parsed;
    if (!XElementExtension::TryParse(xml, parsed)) return std::nullopt;
    return XElementExtension::RemoveAllNamespaces(*parsed);
}

}  // namespace

WebServiceModule::WebServiceModule()
    : ModuleBase(ClassName), allowedMethods_{"Post"}, primaryKeys_(LoadLookupTable("asmx.key")) {}

bool WebServiceModule::Process(RequestContext& context, const std::string& path) {
    auto folder = ServiceFolder(path);
    if (!folder) return false;
    const IncomingRequest& request = context.Request();
    if (Platform::EqualsIgnoreCase(request.HttpMethod(), "post") && !request.HasEntityBody()) {
        Response(context, 400, kInvalidPost);
        return true;
    }
    // Too long to read as XML: refused before it is decoded, which costs a copy.
    std::optional<std::string> body;
    if (request.Body().size() <= Platform::XmlElementNode::MaxDocumentBytes) body = ReadPostBody(request);
    std::optional<std::string> operation;
    if (body) operation = GetApiName(*body);
    if (!operation) {
        Response(context, 400, kInvalidPost);
        return true;
    }
    if (Platform::LeavesWorkingDirectoryOrHoldsNul(*folder)) {
        ResponseBadRequest(context, *folder + " is outside the working directory.");
        return true;
    }
    if (folder->empty() || !Platform::IsDirectory(*folder)) {
        Response(context, 404, *folder + " is not found.");
        return true;
    }
    std::string operationPath = Platform::JoinPath(*folder, *operation);
    std::optional<std::string> key;
    if (const std::string* element = primaryKeys_.Find(*operation)) {
        key = GetPrimaryKey(*body, *element).value_or(std::string());
    }
    ResponseFile(context, operationPath, key);
    return true;
}

std::optional<std::string> WebServiceModule::ReadPostBody(const IncomingRequest& request) {
    if (!request.HasEntityBody()) return std::nullopt;
    const std::string& bytes = request.Body();
    if (StartsWithByteOrderMark(bytes)) return Platform::DecodeTextFile(bytes);
    const std::string& charset = request.Charset();
    if (auto mark = UnicodeMarkFor(charset); !mark.empty()) {
        return Platform::DecodeTextFile(std::string(mark) + bytes);
    }
    if (auto text = Platform::DecodeCharset(bytes, charset)) return text;
    return Platform::DecodeUtf8(bytes);
}

std::optional<std::string> WebServiceModule::GetApiName(std::string_view xml) {
    auto root = ParseRoot(xml);
    if (!root) return std::nullopt;
    // ParseRoot has removed the namespaces, so a prefixed soap:Body matches the plain name as
    // well.
    const Platform::XmlElementNode* body = root->FirstDescendant(Platform::XmlName(std::string("Body")));
    if (!body) return std::nullopt;
    const Platform::XmlElementNode* operation = body->FirstElement();
    if (!operation) return std::nullopt;
    return operation->Name().localName;
}

std::optional<std::string> WebServiceModule::GetPrimaryKey(std::string_view xml, std::string_view elementName) {
    auto root = ParseRoot(xml);
    if (!root) return std::nullopt;
    Platform::XmlName name = Platform::XmlName::Parse(elementName);
    const Platform::XmlElementNode* element = root->FirstDescendant(name);
    if (!element) return std::nullopt;
    return element->Value();
}

std::optional<std::string> WebServiceModule::FindFile(const std::string& path) {
    for (std::string_view extension : Extensions) {
        // The extension is added, not exchanged: "v1.2" is looked up as "v1.2.xml". The order of
        // Extensions decides when several of the files exist.
        std::string file = path + std::string(extension);
        if (Platform::IsFile(file)) return file;
    }
    return std::nullopt;
}

void WebServiceModule::ResponseFile(RequestContext& context, const std::string& operationPath,
                                    const std::optional<std::string>& key) {
    std::string candidate = Platform::JoinPath(operationPath, key.value_or(std::string()));
    if (Platform::LeavesWorkingDirectoryOrHoldsNul(candidate)) {
        ResponseBadRequest(context, candidate + " is outside the working directory.");
        return;
    }
    auto file = FindFile(candidate);
    if (!file && key && !key->empty()) file = FindFile(Platform::JoinPath(operationPath, "_error"));
    if (file) {
        ResponseRawText(context, 200, Platform::ReadAllText(*file), "text/xml");
        return;
    }
    Response(context, 404, operationPath + " is not found.");
}

}  // namespace Tarnwick::Modules
