// The XML adapter and the helpers the web-service module applies to a parsed
// request: namespace removal, descendant search and text values.
//
// An input that begins with a NUL byte is a recipe instead of a document, so
// that short inputs reach deep nesting and long attribute lists:
//   NUL, count (two bytes, little-endian), then prefix NUL open NUL close NUL suffix
// gives prefix, `count` times open, `count` times close, suffix. In open and
// close, "#" stands for the repetition's number and "@" for the next one
// (attribute names, entity chains). The document grows to about 256 KB at most.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "FuzzSupport.h"
#include "platform/Text.h"
#include "platform/Xml.h"
#include "util/XElementExtension.h"

using namespace Tarnwick;

namespace {

constexpr std::size_t kMaxGenerated = 1 << 18;

std::string Numbered(std::string_view form, std::size_t n) {
    std::string out;
    for (char c : form) {
        if (c == '#') {
            out += std::to_string(n);
        } else if (c == '@') {
            out += std::to_string(n + 1);
        } else {
            out += c;
        }
    }
    return out;
}

std::string Generate(std::string_view recipe) {
    if (recipe.size() < 3) return std::string(recipe);
    std::size_t count =
        static_cast<unsigned char>(recipe[1]) | static_cast<std::size_t>(static_cast<unsigned char>(recipe[2])) << 8;
    std::string_view parts[4];
    std::string_view rest = recipe.substr(3);
    for (int i = 0; i < 4; ++i) {
        std::size_t end = i < 3 ? rest.find('\0') : std::string_view::npos;
        parts[i] = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    std::string out(parts[0]);
    std::size_t opened = 0;
    for (; opened < count && out.size() < kMaxGenerated; ++opened) out += Numbered(parts[1], opened);
    for (std::size_t i = opened; i > 0 && out.size() < 2 * kMaxGenerated; --i) out += Numbered(parts[2], i - 1);
    out += parts[3];
    return out;
}

[[noreturn]] void Fail() { std::abort(); }

// What every accepted tree keeps to, however it was written.
void CheckTree(const Platform::XmlElementNode& root) {
    using Platform::XmlElementNode;
    std::vector<std::pair<const XmlElementNode*, std::size_t>> stack{{&root, 1}};
    std::size_t nodes = 0;
    while (!stack.empty()) {
        auto [element, depth] = stack.back();
        stack.pop_back();
        if (depth > XmlElementNode::MaxDepth) Fail();
        if (element->Attributes().size() > XmlElementNode::MaxAttributes) Fail();
        // A prefix never survives into a name, so no colon can reach a file name.
        if (element->Name().localName.find(':') != std::string::npos) Fail();
        nodes += 1 + element->Attributes().size() + element->Nodes().size();
        if (nodes > 3 * XmlElementNode::MaxNodes) Fail();
        for (const auto& node : element->Nodes()) {
            if (node.kind == Platform::XmlNode::Kind::Element) stack.emplace_back(node.element.get(), depth + 1);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Relative names in a document must never reach a file: run where a probe would show.
    static const bool ready = [] {
        FuzzSupport::EnterScratchDirectory({{"secret.txt", "outside"}});
        return true;
    }();
    (void)ready;
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::string text = Platform::DecodeUtf8(!bytes.empty() && bytes[0] == '\0' ? Generate(bytes) : std::string(bytes));
    std::optional<Platform::XmlElementNode> element;
    if (!XElementExtension::TryParse(text, element) || !element) return 0;
    // No entity may bring in the content of a file.
    if (element->Value().find("outside") != std::string::npos && text.find("outside") == std::string::npos) {
        std::abort();
    }
    CheckTree(*element);
    Platform::XmlElementNode bare = XElementExtension::RemoveAllNamespaces(*element);
    if (const auto* first = bare.FirstElement()) {
        (void)bare.Descendants(first->Name());
        (void)first->Value();
    }
    return 0;
}
