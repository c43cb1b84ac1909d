#include "modules/ProxyModule.h"

#include <algorithm>
#include <array>
#include <climits>
#include <random>
#include <string>
#include <unordered_set>

#include "platform/Text.h"
#include "platform/UpstreamClient.h"
#include "util/StringExtension.h"

namespace Tarnwick::Modules {

namespace {

// Byte length of the code points that hold the first `units` UTF-16 units of
// `text`, or nullopt when the text is shorter. A pair split by the count is
// taken whole: every text that begins alike ends that piece alike.
std::optional<std::size_t> PrefixBytes(std::string_view text, std::size_t units) {
    std::size_t pos = 0;
    std::size_t counted = 0;
    while (counted < units) {
        // Running out of text means that it is shorter than the shortest prefix, so Process can
        // decline the path at once.
        if (pos >= text.size()) return std::nullopt;
        char32_t cp = Platform::NextCodePoint(text, pos);
        // A code point above 0xFFFF takes two UTF-16 units, so counted can end one above units.
        counted += cp > 0xFFFF ? 2 : 1;
    }
    return pos;
}

constexpr std::array<std::string_view, 13> kRestrictedHeaders = {
    "Accept",    "Connection",        "Content-Length",   "Content-Type", "Date",    "Expect",
    "Host",      "If-Modified-Since", "Proxy-Connection", "Range",        "Referer", "Transfer-Encoding",
    "User-Agent"};

// Fields that belong to one connection, not to the request: a proxy never
// forwards them, nor the fields that Connection names.
constexpr std::array<std::string_view, 7> kHopByHopHeaders = {
    "Connection", "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization", "TE", "Trailer", "Upgrade"};

// The field names that a Connection header lists, in lower case. Read once
// per request: a header may name thousands, and so may the request's fields.
std::unordered_set<std::string> ConnectionOptions(std::string_view connection) {
    std::unordered_set<std::string> options;
    for (std::string_view option : Platform::Split(connection, ',')) {
        options.insert(Platform::ToLowerAscii(Platform::TrimAscii(option, " \t")));
    }
    return options;
}

bool IsForwardedHeader(std::string_view name, const std::unordered_set<std::string>& connectionOptions) {
    auto same = [&](std::string_view h) { return Platform::EqualsIgnoreCase(h, name); };
    if (std::any_of(kRestrictedHeaders.begin(), kRestrictedHeaders.end(), same) ||
        std::any_of(Platform::kContentHeaders.begin(), Platform::kContentHeaders.end(), same) ||
        std::any_of(kHopByHopHeaders.begin(), kHopByHopHeaders.end(), same)) {
        return false;
    }
    return !connectionOptions.contains(Platform::ToLowerAscii(name));
}

// This process's name in the Via header of what it forwards: random, so that
// simulators that forward to one another tell themselves apart.
const std::string& ViaName() {
    static const std::string name = [] {
        std::random_device random;
        std::uniform_int_distribution<int> digit(0, 15);
        std::string id = "tarnwick-";
        for (int i = 0; i < 16; ++i) id += "0123456789abcdef"[digit(random)];
        return id;
    }();
    return name;
}

// True when a Via header names this process among the proxies that the
// request has passed ("1.1 name", perhaps followed by a comment): forwarding
// it again would send it round the same loop for ever, each turn holding a
// thread and a connection.
bool HasPassedHere(std::string_view via) {
    for (std::string_view hop : Platform::Split(via, ',')) {
        hop = Platform::TrimAscii(hop, " \t");
        std::size_t blank = hop.find_first_of(" \t");
        if (blank == std::string_view::npos) continue;
        std::string_view by = Platform::TrimAsciiStart(hop.substr(blank), " \t");
        if (by.substr(0, by.find_first_of(" \t")) == ViaName()) return true;
    }
    return false;
}

}  // namespace

ProxyModule::ProxyModule()
    : ModuleBase(ClassName),
      table_(LoadLookupTable("proxy.key")),
      allowedMethods_{"get", "post", "put", "patch", "delete"} {
    if (table_.Size() == 0) return;
    std::size_t shortest = SIZE_MAX;
    for (const auto& [prefix, target] : table_.Items()) shortest = std::min(shortest, Platform::Utf16Length(prefix));
    minKeyLength_ = static_cast<int>(std::min<std::size_t>(shortest, INT_MAX));
    for (const auto& [prefix, target] : table_.Items()) {
        std::size_t bytes = PrefixBytes(prefix, static_cast<std::size_t>(minKeyLength_)).value_or(prefix.size());
        groups_[prefix.substr(0, bytes)].push_back(prefix);
    }
}

bool ProxyModule::Process(RequestContext& context, const std::string& path) {
    // Zero is the value that an empty table leaves behind.
    if (minKeyLength_ == 0) return false;
    auto bytes = PrefixBytes(path, static_cast<std::size_t>(minKeyLength_));
    if (!bytes) return false;
    auto group = groups_.find(path.substr(0, *bytes));
    if (group == groups_.end()) return false;
    // The first match in the group wins, not the longest: if "api" is listed before "api/v2", a
    // request for "api/v2/x" goes to the target of "api". Longer prefixes therefore belong earlier
    // in the file.
    for (const auto& prefix : group->second) {
        if (path.compare(0, prefix.size(), prefix) != 0) continue;
        // The groups hold only prefixes taken from the table, so Find has an entry to return.
        const std::string& baseUrl = *table_.Find(prefix);
        // No slash is added between the parts. A base URL that ends in the host "one" and a rest
        // of "two/x" would name the host "onetwo"; the origins then differ and the request gets a
        // 400. A URL without a readable origin is refused too.
        std::string url = baseUrl + path.substr(prefix.size());
        // The rest of the path may only add to the base URL's path: it must not
        // move the request to another scheme, host, port or user.
        auto baseOrigin = Platform::UpstreamClient::Origin(baseUrl);
        auto targetOrigin = Platform::UpstreamClient::Origin(url);
        if (!baseOrigin || !targetOrigin || *baseOrigin != *targetOrigin) {
            ResponseBadRequest(context, "The path '" + Platform::UrlDecode(context.Request().AbsolutePath()) +
                                            "' would leave the proxy target " + baseUrl + ".");
        } else {
            Proxy(context, url);
        }
        return true;
    }
    return false;
}

void ProxyModule::Proxy(RequestContext& context, const std::string& url) {
    const auto& request = context.Request();
    auto via = request.Header("Via");
    if (via && HasPassedHere(*via)) {
        Response(context, 502, "The request has passed this proxy before: its target sends it back here.");
        return;
    }
    Platform::UpstreamRequest upstream;
    upstream.method = request.HttpMethod();
    upstream.url = url;
    auto connectionOptions = ConnectionOptions(request.Header("Connection").value_or(""));
    for (const auto& [name, value] : request.Headers()) {
        if (IsForwardedHeader(name, connectionOptions) && !Platform::EqualsIgnoreAsciiCase(name, "Via")) {
            upstream.headers.emplace_back(name, value);
        }
    }
    // The proxies the request has passed, this one last.
    bool relayVia = via && !connectionOptions.contains("via");
    upstream.headers.emplace_back("Via", (relayVia ? std::string(*via) + ", " : std::string()) + "1.1 " + ViaName());
    if (request.HasEntityBody()) {
        upstream.body = std::string_view(request.Body());
        if (auto type = request.ContentType()) upstream.contentType = std::string(*type);
    }

    std::optional<Platform::UpstreamResponse> answer;
    try {
        answer = InvokeTarget(upstream);
    } catch (const Platform::UpstreamAnswerError& error) {
        // The target answered, but with nothing that can be relayed.
        Response(context, 502, std::string_view(error.what()));
        return;
    }
    if (!answer) {
        Response(context, 502, "Proxy Timeout.");
        return;
    }

    auto& response = context.Response();
    std::optional<std::string> contentType;
    for (const auto& header : answer->contentHeaders) {
        std::string joined;
        for (const auto& value : header.values) {
            if (!joined.empty()) joined += ',';
            joined += value;
        }
        if (header.name == "Content-Type") {
            contentType = joined;
            response.SetContentType(joined);
        } else {
            response.AddHeader(header.name, joined);
        }
    }
    // Never negative: the client takes a Content-Length of digits only.
    auto length =
        static_cast<std::uint64_t>(answer->contentLength.value_or(static_cast<std::int64_t>(answer->body.size())));
    response.SetStatusCode(answer->status);
    response.SetBody(std::move(answer->body));
    response.Close();

    // The answer line's words, but the type without its parameters.
    Log(request, Name(),
        AnswerMessage(request, answer->status, length, " bytes of ",
                      contentType ? StringExtension::GetAcceptType(*contentType) : std::string("text/html")));
}

std::optional<Platform::UpstreamResponse> ProxyModule::InvokeTarget(const Platform::UpstreamRequest& request) {
    Platform::UpstreamClient client;
    return client.Send(request);
}

}  // namespace Tarnwick::Modules
