/*
 * Picks one media type for a request from its Accept entries.
 */
#include "util/HttpListenerRequestExtension.h"

#include "platform/Text.h"

namespace Tarnwick {

std::string HttpListenerRequestExtension::GetAcceptType(const Platform::IncomingRequest& request) {
    auto types = request.AcceptTypes();
    if (!types || types->empty()) return "text/plain";
    // Entries are not weighed by q: a first entry "Text/HTML;q=0.1" gives "text/html".
    std::string first = Platform::ToLower((*types)[0]);
    std::size_t semicolon = first.find(';');
    if (semicolon != std::string::npos) first.resize(semicolon);
    return std::string(Platform::Trim(first));
}

}  // namespace Tarnwick
