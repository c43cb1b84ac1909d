#include "platform/Http.h"

#include <stdexcept>
#include <unordered_map>

#include "platform/Text.h"

namespace Tarnwick::Platform {

namespace {

// The charset parameter of a content type, unquoted; empty when there is none.
std::string CharsetParameter(std::string_view contentType) {
    auto parts = Split(contentType, ';');
    for (std::size_t i = 1; i < parts.size(); ++i) {
        std::string_view p = parts[i];
        std::size_t eq = p.find('=');
        if (eq == std::string_view::npos) continue;
        if (!EqualsIgnoreCase(TrimAscii(p.substr(0, eq), " \t"), "charset")) continue;
        std::string_view v = TrimAscii(p.substr(eq + 1), " \t");
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        return std::string(v);
    }
    return {};
}

std::optional<std::string_view> FindHeader(const HeaderList& headers, std::string_view name) {
    for (const auto& [n, v] : headers) {
        if (EqualsIgnoreAsciiCase(n, name)) return std::string_view(v);
    }
    return std::nullopt;
}

// The one character set of a request, for its query and its body: a device's
// post charset when the agent is such a device, else the content type's
// charset; the first of them that is supported, else UTF-8.
std::string RequestCharset(const HeaderList& headers, bool hasBody) {
    if (hasBody) {
        auto agent = FindHeader(headers, "User-Agent");
        auto device = FindHeader(headers, "x-up-devcap-post-charset");
        if (agent && agent->starts_with("UP") && device && !device->empty() && IsCharsetSupported(*device)) {
            return std::string(*device);
        }
        if (auto type = FindHeader(headers, "Content-Type")) {
            std::string name = CharsetParameter(*type);
            if (IsCharsetSupported(name)) return name;
        }
    }
    return "utf-8";
}

}  // namespace

IncomingRequest::IncomingRequest(Data data) : data_(std::move(data)) {
    // The target's bytes are read as UTF-8 here, so that a byte sequence that is
    // not UTF-8 gives U+FFFD instead of reaching the URL decoding as text.
    const std::string t = DecodeUtf8(data_.target);
    std::string_view rest = t;
    std::size_t scheme = rest.find("://");
    bool absoluteForm = !rest.empty() && rest.front() != '/' && scheme != std::string_view::npos;
    if (absoluteForm) {
        url_ = t;
        // The authority ends at the path, or at the query when there is no path.
        std::size_t end = rest.find_first_of("/?#", scheme + 3);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    } else {
        url_ = "http://" + DecodeUtf8(data_.host) + t;
    }
    std::size_t hash = rest.find('#');
    if (hash != std::string_view::npos) rest = rest.substr(0, hash);
    std::size_t q = rest.find('?');
    path_ = std::string(rest.substr(0, q));
    if (path_.empty()) path_ = "/";
    if (q != std::string_view::npos) query_ = std::string(rest.substr(q + 1));

    charset_ = RequestCharset(data_.headers, data_.hasBody);
}

const std::vector<std::pair<std::optional<std::string>, std::string>>& IncomingRequest::QueryParameters() const {
    std::call_once(queryOnce_, [this] {
        if (query_.empty() && url_.find('?') == std::string::npos) return;
        std::unordered_map<std::string, std::size_t> byName;
        std::optional<std::size_t> unnamed;
        for (std::string_view piece : Split(query_, '&')) {
            std::optional<std::string> name;
            std::string value;
            std::size_t eq = piece.find('=');
            if (eq == std::string_view::npos) {
                value = UrlDecode(piece, charset_);
            } else {
                name = UrlDecode(piece.substr(0, eq), charset_);
                value = UrlDecode(piece.substr(eq + 1), charset_);
            }
            // Names that are equal ignoring case have one upper-case form; the
            // pieces without a name make one parameter too.
            std::optional<std::size_t> earlier;
            if (name) {
                auto [slot, added] = byName.try_emplace(ToUpper(*name), queryParams_.size());
                if (!added) earlier = slot->second;
            } else if (unnamed) {
                earlier = unnamed;
            } else {
                unnamed = queryParams_.size();
            }
            if (earlier) {
                auto& joined = queryParams_[*earlier].second;
                joined += ',';
                joined += value;
            } else {
                queryParams_.emplace_back(std::move(name), std::move(value));
            }
        }
    });
    return queryParams_;
}

std::optional<std::string_view> IncomingRequest::Header(std::string_view name) const {
    return FindHeader(data_.headers, name);
}

std::optional<std::vector<std::string>> IncomingRequest::AcceptTypes() const {
    auto accept = Header("Accept");
    if (!accept) return std::nullopt;
    std::vector<std::string> types;
    for (std::string_view part : Split(*accept, ',')) types.emplace_back(part);
    return types;
}

std::optional<std::string_view> IncomingRequest::ContentType() const { return Header("Content-Type"); }

void OutgoingResponse::SetStatusCode(int status) {
    // The check comes before the assignment, so a refused value leaves the earlier status in
    // place.
    if (status < 100 || status > 999) {
        throw std::invalid_argument("The status code " + std::to_string(status) + " is outside 100..999.");
    }
    status_ = status;
}

void OutgoingResponse::SetContentType(std::string type) { contentType_ = std::move(type); }

void OutgoingResponse::AddHeader(std::string name, std::string value) {
    // The content type lives in a field of its own, so that this call and SetContentType cannot
    // produce two such headers.
    if (EqualsIgnoreAsciiCase(name, "Content-Type")) {
        contentType_ = std::move(value);
        return;
    }
    for (auto& [n, v] : headers_) {
        if (EqualsIgnoreAsciiCase(n, name)) {
            // A repeated name replaces the value but keeps the position and spelling of the first
            // one.
            v = std::move(value);
            return;
        }
    }
    headers_.emplace_back(std::move(name), std::move(value));
}

void OutgoingResponse::Write(std::string_view bytes) {
    if (closed_) throw std::logic_error("The response has already been sent.");
    body_.append(bytes);
}

void OutgoingResponse::SetBody(std::string bytes) {
    if (closed_) throw std::logic_error("The response has already been sent.");
    body_ = std::move(bytes);
}

void OutgoingResponse::Close() {
    if (closed_) return;
    // Set before the sender runs, so that a Close from inside the sender returns at once.
    closed_ = true;
    if (sender_) sender_(*this);
}

}  // namespace Tarnwick::Platform
