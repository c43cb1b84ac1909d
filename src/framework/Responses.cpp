// Raw answers and status envelopes of ModuleBase.
#include "framework/HttpStatusName.h"
#include "framework/ModuleBase.h"
#include "platform/Text.h"
#include "util/HttpListenerRequestExtension.h"

namespace Tarnwick::Modules {

namespace {

// Text is also the fallback of ChooseFormat, so a request always ends up in one of these four
// branches of the Response overloads.
enum class Format { Html, Xml, Json, Text };

// contentType keeps the caller's own spelling for the recognised types, because only a lower-cased
// copy is compared. It becomes the Content-Type header.
struct Choice {
    Format format;
    std::string contentType;
};

// An explicit mediaType wins over the Accept type of the request. The match is exact after
// trimming and lower-casing: "Application/JSON" gives Json, while "text/html; charset=utf-8"
// matches nothing and is answered as "text/plain".
Choice ChooseFormat(const IncomingRequest& request, std::optional<std::string_view> mediaType) {
    std::string type = mediaType ? std::string(*mediaType) : HttpListenerRequestExtension::GetAcceptType(request);
    std::string key = Platform::ToLower(Platform::Trim(type));
    if (key == "text/html") return {Format::Html, type};
    if (key == "text/xml") return {Format::Xml, type};
    if (key == "application/json") return {Format::Json, type};
    return {Format::Text, "text/plain"};
}

// Leaves the body element open: the caller adds its content and then "</body></html>".
std::string HtmlHead(int status) {
    std::string name = HttpStatusName(status);
    return "<html><head><title>" + name + "</title></head><body><h1>" + std::to_string(status) + " " + name +
           "</h1><hr />";
}

// Stops inside the open status element, so each caller must start its own part with "</status>"
// and close the response element at the end.
std::string XmlHead(int status) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><response><status>" + std::to_string(status);
}

}  // namespace

std::string ModuleBase::AnswerMessage(const IncomingRequest& request, int status, std::uint64_t length,
                                      std::string_view unit, std::string_view mediaType) {
    std::string message = Platform::EscapeControls(Platform::UrlDecode(request.AbsolutePath()));
    message += " returns ";
    message += std::to_string(status);
    message += '(';
    message += HttpStatusName(status);
    message += "), ";
    message += std::to_string(length);
    message += unit;
    message += mediaType;
    return message;
}

void ModuleBase::ResponseRawText(RequestContext& context, int status, std::optional<std::string_view> text,
                                 std::string_view contentType) {
    auto& response = context.Response();
    response.SetStatusCode(status);
    response.SetContentType(std::string(contentType));
    std::string_view body = text.value_or(std::string_view{});
    response.Write(body);
    response.Write("\n");
    response.Close();
    Log(context.Request(), Name(),
        AnswerMessage(context.Request(), status, Platform::Utf16Length(body), " chars of ",
                      Platform::ToLower(contentType)));
}

void ModuleBase::ResponseRawBinary(RequestContext& context, int status, std::string_view bytes,
                                   std::string_view contentType) {
    auto& response = context.Response();
    response.SetStatusCode(status);
    response.SetContentType(std::string(contentType));
    response.Write(bytes);
    response.Close();
    Log(context.Request(), Name(),
        AnswerMessage(context.Request(), status, bytes.size(), " bytes of ", Platform::ToLower(contentType)));
}

void ModuleBase::Response(RequestContext& context, int status, std::string_view message,
                          std::optional<std::string_view> mediaType) {
    Choice choice = ChooseFormat(context.Request(), mediaType);
    std::string text;
    switch (choice.format) {
        case Format::Html: text = HtmlHead(status) + Platform::HtmlEncode(message) + "</body></html>"; break;
        case Format::Xml:
            text = XmlHead(status) + "</status><message>" + Platform::HtmlEncode(message) + "</message></response>";
            break;
        case Format::Json:
            text = "{ \"status\": " + std::to_string(status) + ", \"message\": \"" +
                   Platform::JavaScriptEscape(message) + "\" }";
            break;
        case Format::Text:
            text = std::to_string(status) + " " + HttpStatusName(status) + " - ";
            text += message;
            break;
    }
    ResponseRawText(context, status, text, choice.contentType);
}

// Items keep the order of the list. Status 200 with a and b gives { "status": 200, "list": ["a",
// "b"] } in JSON; an empty list still gives a complete envelope with [].
void ModuleBase::Response(RequestContext& context, int status, const std::vector<std::string>& list,
                          std::optional<std::string_view> mediaType) {
    Choice choice = ChooseFormat(context.Request(), mediaType);
    std::string text;
    switch (choice.format) {
        case Format::Html:
            text = HtmlHead(status);
            for (const auto& item : list) text += "<p>" + Platform::HtmlEncode(item) + "</p>";
            text += "</body></html>";
            break;
        case Format::Xml:
            text = XmlHead(status) + "</status><list>";
            for (const auto& item : list) text += "<item>" + Platform::HtmlEncode(item) + "</item>";
            text += "</list></response>";
            break;
        case Format::Json: {
            text = "{ \"status\": " + std::to_string(status) + ", \"list\": [";
            // The comma goes before each item except the first, so none trails after the last one,
            // which JSON forbids.
            bool first = true;
            for (const auto& item : list) {
                if (!first) text += ", ";
                first = false;
                text += '"' + Platform::JavaScriptEscape(item) + '"';
            }
            text += "] }";
            break;
        }
        case Format::Text:
            text = std::to_string(status) + " " + HttpStatusName(status) + "\n";
            // Line breaks go only between items, because ResponseRawText ends the text with its
            // own newline.
            for (std::size_t i = 0; i < list.size(); ++i) {
                if (i) text += '\n';
                text += list[i];
            }
            break;
    }
    ResponseRawText(context, status, text, choice.contentType);
}

void ModuleBase::Response(RequestContext& context, int status, const StringMap& map,
                          std::optional<std::string_view> mediaType) {
    Choice choice = ChooseFormat(context.Request(), mediaType);
    std::string text;
    switch (choice.format) {
        case Format::Html:
            text = HtmlHead(status);
            for (const auto& [key, value] : map) {
                text +=
                    "<p><strong>" + Platform::HtmlEncode(key) + "</strong>: " + Platform::HtmlEncode(value) + "</p>";
            }
            text += "</body></html>";
            break;
        case Format::Xml:
            text = XmlHead(status) + "</status><list>";
            for (const auto& [key, value] : map) {
                text += "<item key=\"" + Platform::HtmlEncode(key) + "\">" + Platform::HtmlEncode(value) + "</item>";
            }
            text += "</list></response>";
            break;
        case Format::Json: {
            text = "{ \"status\": " + std::to_string(status) + ", \"list\": {";
            bool first = true;
            for (const auto& [key, value] : map) {
                if (!first) text += ", ";
                first = false;
                text += '"' + Platform::JavaScriptEscape(key) + "\":\"" + Platform::JavaScriptEscape(value) + '"';
            }
            text += "} }";
            break;
        }
        case Format::Text: {
            text = std::to_string(status) + " " + HttpStatusName(status) + "\n";
            bool first = true;
            for (const auto& [key, value] : map) {
                if (!first) text += '\n';
                first = false;
                text += key + " : " + value;
            }
            break;
        }
    }
    ResponseRawText(context, status, text, choice.contentType);
}

void ModuleBase::ResponseBadRequest(RequestContext& context, std::string_view message,
                                    std::optional<std::string_view> mediaType) {
    Response(context, 400, message, mediaType);
}

// The client receives the text of what() as the message of a 500 envelope. Tarnhost::AnswerError
// uses this for whatever a module throws.
void ModuleBase::ResponseException(RequestContext& context, const std::exception& error,
                                   std::optional<std::string_view> mediaType) {
    Response(context, 500, std::string_view(error.what()), mediaType);
}

}  // namespace Tarnwick::Modules
