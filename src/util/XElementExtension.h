#pragma once
#include <optional>
#include <string_view>

#include "platform/Xml.h"

namespace Tarnwick {

class XElementExtension {
public:
    // Parses a document with one root element; false on any XML error.
    static bool TryParse(std::string_view text, std::optional<Platform::XmlElementNode>& element);
    // A copy of the tree whose element names carry no namespace; attributes,
    // namespace declarations among them, are copied as they are.
    static Platform::XmlElementNode RemoveAllNamespaces(const Platform::XmlElementNode& element);
};

}  // namespace Tarnwick
