#pragma once
#include <string>

#include "platform/Http.h"

namespace Tarnwick {

class HttpListenerRequestExtension {
public:
    // The request's preferred media type: its first Accept entry, lower-cased,
    // cut at ";" and trimmed; "text/plain" without an Accept header.
    static std::string GetAcceptType(const Platform::IncomingRequest& request);
};

}  // namespace Tarnwick
