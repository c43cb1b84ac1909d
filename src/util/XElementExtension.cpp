#include "util/XElementExtension.h"

#include <memory>
#include <utility>
#include <vector>

namespace Tarnwick {

bool XElementExtension::TryParse(std::string_view text, std::optional<Platform::XmlElementNode>& element) {
    // A failed parse also overwrites what element held before, leaving it empty.
    element = Platform::XmlElementNode::Parse(text);
    return element.has_value();
}

Platform::XmlElementNode XElementExtension::RemoveAllNamespaces(const Platform::XmlElementNode& element) {
    auto bare = [](const Platform::XmlElementNode& source) {
        auto copy = std::make_shared<Platform::XmlElementNode>(Platform::XmlName(source.Name().localName));
        for (const auto& attribute : source.Attributes()) copy->AddAttribute(attribute);
        return copy;
    };
    Platform::XmlElementNode root = std::move(*bare(element));
    // Each source element with the copy its children go to, and the next child;
    // a stack instead of recursion, so that no depth can exhaust the stack.
    struct Frame {
        const Platform::XmlElementNode* source;
        Platform::XmlElementNode* copy;
        std::size_t next;
    };
    std::vector<Frame> frames{{&element, &root, 0}};
    while (!frames.empty()) {
        Frame& frame = frames.back();
        if (frame.next == frame.source->Nodes().size()) {
            frames.pop_back();
            continue;
        }
        const Platform::XmlNode& node = frame.source->Nodes()[frame.next++];
        if (node.kind != Platform::XmlNode::Kind::Element) {
            frame.copy->AddNode(node);
            continue;
        }
        auto child = bare(*node.element);
        Platform::XmlElementNode* target = child.get();
        frame.copy->AddNode(Platform::XmlNode{node.kind, {}, {}, std::move(child)});
        frames.push_back({node.element.get(), target, 0});
    }
    return root;
}

}  // namespace Tarnwick
