#pragma once
// XML element trees, parsed by libxml2. Nothing is ever loaded from outside the
// text: no external DTD, no external entity, no network. Internal entities are
// expanded; what a document may ask for is bounded by the limits below, and a
// document beyond any of them is refused like malformed text.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Tarnwick::Platform {

// An expanded name: namespace URI ("" for none) and local name.
struct XmlName {
    std::string namespaceName;
    std::string localName;

    XmlName() = default;
    XmlName(std::string localName) : localName(std::move(localName)) {}  // NOLINT: a plain name converts
    XmlName(std::string namespaceName, std::string localName)
        : namespaceName(std::move(namespaceName)), localName(std::move(localName)) {}

    // Reads "local" or "{namespace}local"; throws std::invalid_argument when
    // the local name is no valid XML name without colon, or the braces are malformed.
    static XmlName Parse(std::string_view expanded);

    friend bool operator==(const XmlName&, const XmlName&) = default;
};

// True for a valid XML name that holds no colon.
bool IsValidNcName(std::string_view name);

struct XmlAttribute {
    XmlName name;               // namespace declarations lie in the xmlns namespace
    std::string qualifiedName;  // as written, with its prefix
    std::string value;
};

class XmlElementNode;

struct XmlNode {
    enum class Kind { Element, Text, CData, Comment, ProcessingInstruction };
    Kind kind = Kind::Text;
    std::string value;                              // text, CDATA or comment content; a processing instruction's data
    std::string target;                             // a processing instruction's target
    std::shared_ptr<const XmlElementNode> element;  // for Kind::Element
};

class XmlElementNode {
public:
    // Characters that entity references, parameter entities and attribute
    // defaults of the DTD add to the document, counted over every use.
    static constexpr std::size_t MaxEntityCharacters = 10'000'000;
    // Elements nested in one another, the root being the first.
    static constexpr std::size_t MaxDepth = 256;
    // Attributes of one element, namespace declarations and defaults included;
    // also the namespace declarations in scope at once.
    static constexpr std::size_t MaxAttributes = 256;
    // Entity references within entity replacement texts.
    static constexpr std::size_t MaxEntityNesting = 16;
    // Elements, attributes, entity references, CDATA sections, comments and
    // processing instructions of the whole tree, entity expansions included.
    static constexpr std::size_t MaxNodes = 500'000;
    // Entity, element, notation and attribute declarations of the DTD.
    static constexpr std::size_t MaxDeclarations = 10'000;
    // Bytes of the text to parse: the trees built from it cost about four
    // times as much again, and a SOAP call is far smaller.
    static constexpr std::size_t MaxDocumentBytes = 64 * 1024 * 1024;

    // The root element of a document; nullopt for any XML error (malformed
    // text, no or a second root element, text outside it, an undeclared
    // namespace prefix, or a limit above).
    static std::optional<XmlElementNode> Parse(std::string_view utf8);

    XmlElementNode() = default;
    explicit XmlElementNode(XmlName name) : name_(std::move(name)) {}
    XmlElementNode(const XmlElementNode&) = default;
    XmlElementNode(XmlElementNode&&) noexcept = default;
    XmlElementNode& operator=(const XmlElementNode&) = default;
    XmlElementNode& operator=(XmlElementNode&&) noexcept = default;
    // Takes the subtrees it alone owns apart one by one, so that no depth of
    // nesting recurses.
    ~XmlElementNode();

    const XmlName& Name() const { return name_; }
    const std::vector<XmlNode>& Nodes() const { return nodes_; }
    const std::vector<XmlAttribute>& Attributes() const { return attributes_; }

    // Subtrees may be shared, as the expansions of one entity are; every walk
    // below is iterative.
    // Elements below this one at any depth with that name, in document order.
    std::vector<const XmlElementNode*> Descendants(const XmlName& name) const;
    const XmlElementNode* FirstDescendant(const XmlName& name) const;
    // The first child element, or null.
    const XmlElementNode* FirstElement() const;
    // All text and CDATA below this element, in document order.
    std::string Value() const;

    void SetName(XmlName name) { name_ = std::move(name); }
    void AddNode(XmlNode node) { nodes_.push_back(std::move(node)); }
    void AddAttribute(XmlAttribute attribute) { attributes_.push_back(std::move(attribute)); }

private:
    XmlName name_;
    std::vector<XmlNode> nodes_;
    std::vector<XmlAttribute> attributes_;
};

}  // namespace Tarnwick::Platform
