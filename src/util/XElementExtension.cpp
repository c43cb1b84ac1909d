/*
 * Wraps XML parsing in a bool result and copies element trees without their namespaces.
 */
#include "util/XElementExtension.h"

#include <memory>

namespace Tarnwick {

bool XElementExtension::TryParse(std::string_view text, std::optional<Platform::XmlElementNode>& element) {
    // A failed parse also overwrites what element held before, leaving it empty.
    element = Platform::XmlElementNode::Parse(text);
    return element.has_value();
}

Platform::XmlElementNode XElementExtension::RemoveAllNamespaces(const Platform::XmlElementNode& element) {
    Platform::XmlElementNode copy(Platform::XmlName(element.Name().localName));
    for (const auto& attribute : element.Attributes()) copy.AddAttribute(attribute);
    for (const auto& node : element.Nodes()) {
        if (node.kind != Platform::XmlNode::Kind::Element) {
            copy.AddNode(node);
            continue;
        }
        // The copied node still shares its element with the source tree, so that pointer is
        // replaced by a stripped copy and the source stays unchanged.
        Platform::XmlNode child = node;
        child.element = std::make_shared<Platform::XmlElementNode>(RemoveAllNamespaces(*node.element));
        copy.AddNode(std::move(child));
    }
    return copy;
}

}  // namespace Tarnwick
