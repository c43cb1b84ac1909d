/*
 * Turns XML text into a tree of XmlElementNode and searches that tree. Parse runs libxml2 on the
 * text; if that fails, EntitySizes measures the declared entities and decides whether a second run
 * without the parser's limits is allowed. TreeBuilder then walks the libxml2 tree, expands the
 * entity references left in it and copies everything, so the result holds no pointer into libxml2
 * memory. kLimit bounds both the declarations before the second run and the references during the
 * copy.
 */
#include "platform/Xml.h"

#include <libxml/entities.h>
#include <libxml/hash.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <climits>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "platform/Text.h"

namespace Tarnwick::Platform {

// --- Names -----------------------------------------------------------------

namespace {

// The colon that XML allows in names is left out, so "a:b" fails. Digits, "-" and "." come in only
// through IsNameChar.
bool IsNameStartChar(char32_t c) {
    return (c >= 'A' && c <= 'Z') || c == '_' || (c >= 'a' && c <= 'z') || (c >= 0xC0 && c <= 0xD6) ||
           (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) || (c >= 0x370 && c <= 0x37D) ||
           (c >= 0x37F && c <= 0x1FFF) || (c >= 0x200C && c <= 0x200D) || (c >= 0x2070 && c <= 0x218F) ||
           (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) || (c >= 0xF900 && c <= 0xFDCF) ||
           (c >= 0xFDF0 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0xEFFFF);
}

bool IsNameChar(char32_t c) {
    return IsNameStartChar(c) || c == '-' || c == '.' || (c >= '0' && c <= '9') || c == 0xB7 ||
           (c >= 0x300 && c <= 0x36F) || (c >= 0x203F && c <= 0x2040);
}

}  // namespace

bool IsValidNcName(std::string_view name) {
    if (name.empty()) return false;
    if (DecodeUtf8(name) != name) return false;  // ill-formed bytes are no name
    std::size_t pos = 0;
    bool first = true;
    while (pos < name.size()) {
        char32_t c = NextCodePoint(name, pos);
        // The first character has the stricter rule: "a-1" passes, "-a" and "1a" do not.
        if (first ? !IsNameStartChar(c) : !IsNameChar(c)) return false;
        first = false;
    }
    return true;
}

XmlName XmlName::Parse(std::string_view expanded) {
    auto invalid = [&] {
        return std::invalid_argument("'" + std::string(expanded) + "' is not a valid XML element name.");
    };
    if (!expanded.empty() && expanded.front() == '{') {
        // The last brace closes the namespace, so the namespace may hold "}" itself: "{a}b}c"
        // gives "a}b" and the local name "c".
        std::size_t close = expanded.rfind('}');
        // close <= 1 refuses the empty namespace of "{}x", and close + 1 == size the empty local
        // name of "{ns}". For "{ns}item" close is 3, so the namespace is the 2 characters from
        // index 1.
        if (close == std::string_view::npos || close <= 1 || close + 1 == expanded.size()) throw invalid();
        std::string_view local = expanded.substr(close + 1);
        if (!IsValidNcName(local)) throw invalid();
        return XmlName(std::string(expanded.substr(1, close - 1)), std::string(local));
    }
    if (!IsValidNcName(expanded)) throw invalid();
    return XmlName(std::string(expanded));
}

std::string XmlName::ToString() const {
    if (namespaceName.empty()) return localName;
    return "{" + namespaceName + "}" + localName;
}

// --- The element tree --------------------------------------------------------

namespace {

// Visits a parent before its children and goes on below a match, so of two nested matches both are
// found, the outer one first. The starting element itself is not tested. The pointers in out are
// valid only while the tree's nodes live.
void CollectDescendants(const XmlElementNode& element, const XmlName& name, bool firstOnly,
                        std::vector<const XmlElementNode*>& out) {
    for (const auto& node : element.Nodes()) {
        if (node.kind != XmlNode::Kind::Element) continue;
        if (node.element->Name() == name) {
            out.push_back(node.element.get());
            if (firstOnly) return;
        }
        CollectDescendants(*node.element, name, firstOnly, out);
        // A match found deeper down must also end the loops of the callers above.
        if (firstOnly && !out.empty()) return;
    }
}

void CollectText(const XmlElementNode& element, std::string& out) {
    for (const auto& node : element.Nodes()) {
        if (node.kind == XmlNode::Kind::Text || node.kind == XmlNode::Kind::CData) out += node.value;
        if (node.kind == XmlNode::Kind::Element) CollectText(*node.element, out);
    }
}

}  // namespace

std::vector<const XmlElementNode*> XmlElementNode::Descendants(const XmlName& name) const {
    std::vector<const XmlElementNode*> out;
    CollectDescendants(*this, name, false, out);
    return out;
}

const XmlElementNode* XmlElementNode::FirstDescendant(const XmlName& name) const {
    std::vector<const XmlElementNode*> out;
    CollectDescendants(*this, name, true, out);
    return out.empty() ? nullptr : out.front();
}

const XmlElementNode* XmlElementNode::FirstElement() const {
    for (const auto& node : nodes_) {
        if (node.kind == XmlNode::Kind::Element) return node.element.get();
    }
    return nullptr;
}

std::string XmlElementNode::Value() const {
    std::string out;
    CollectText(*this, out);
    return out;
}

// --- Parsing -------------------------------------------------------------------

namespace {

constexpr std::size_t kLimit = XmlElementNode::MaxEntityCharacters;
constexpr std::string_view kXmlnsNamespace = "http://www.w3.org/2000/xmlns/";

// Nothing outside the text is ever loaded, whatever the parser asks for.
xmlParserInputPtr RefuseExternal(const char*, const char*, xmlParserCtxtPtr) { return nullptr; }

void IgnoreError(void*, xmlErrorPtr) {}

// The entity loader is a setting for the whole process, not for one parser. call_once makes
// threads that parse at the same time wait until it is in place.
void InitLibrary() {
    static std::once_flag once;
    std::call_once(once, [] {
        xmlInitParser();
        xmlSetExternalEntityLoader(RefuseExternal);
    });
}

std::string_view View(const xmlChar* s) {
    return s ? std::string_view(reinterpret_cast<const char*>(s)) : std::string_view();
}

struct DocDeleter {
    void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
using DocPtr = std::unique_ptr<xmlDoc, DocDeleter>;

struct ParseResult {
    DocPtr doc;  // kept even when the parse failed, for its internal subset
    bool wellFormed = false;
    int error = 0;
};

// Unguarded lifts the parser's entity amplification guard (and its size
// limits); PrologOnly stops at the root element, with the declarations read.
enum class Mode { Normal, Unguarded, PrologOnly };

// Stands in for the start tag handler, so its first call comes at the root element. xmlStopParser
// leaves XML_ERR_USER_STOP as the error code, by which Parse knows that the prolog was read
// through.
void StopAtRoot(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*, int, const xmlChar**, int, int,
                const xmlChar**) {
    xmlStopParser(static_cast<xmlParserCtxtPtr>(ctx));
}

// Runs one parse and reports bad XML in the result instead of throwing. The text must not be
// longer than INT_MAX, which Parse checks, as libxml2 takes the size as an int. XML_PARSE_NOENT is
// not set, so references stay in the tree as nodes for TreeBuilder to count and expand.
ParseResult ParseDocument(std::string_view text, Mode mode) {
    ParseResult result;
    xmlParserCtxtPtr ctxt = xmlCreateMemoryParserCtxt(text.data(), static_cast<int>(text.size()));
    if (!ctxt) throw std::bad_alloc();
    ctxt->sax->serror = IgnoreError;
    if (mode == Mode::PrologOnly) ctxt->sax->startElementNs = StopAtRoot;
    // The text is UTF-8 already: an encoding in the declaration does not count.
    // Attribute defaults declared in the internal subset are part of the tree
    // (an xml:space default among them); the external subset stays unread.
    int options =
        XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_IGNORE_ENC | XML_PARSE_DTDATTR;
    if (mode == Mode::Unguarded) options |= XML_PARSE_HUGE;
    xmlCtxtUseOptions(ctxt, options);
    xmlSwitchEncoding(ctxt, XML_CHAR_ENCODING_UTF8);
    xmlParseDocument(ctxt);
    // Freeing the context does not free its document, so result takes the document over and the
    // context's pointer is cleared.
    result.doc.reset(ctxt->myDoc);
    ctxt->myDoc = nullptr;
    result.wellFormed = ctxt->wellFormed != 0;
    result.error = ctxt->errNo;
    xmlFreeParserCtxt(ctxt);
    return result;
}

bool IsXmlSpace(std::string_view text) {
    for (char c : text) {
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
    }
    return true;
}

// Lengths of entity replacement texts with every inner entity expanded,
// counted without building them, so that no expansion can outgrow the limit.
class EntitySizes {
public:
    explicit EntitySizes(xmlDocPtr doc) : doc_(doc) {}

    // kLimit + 1 for a recursive entity or one that expands beyond the limit.
    std::size_t Of(xmlEntityPtr ent) {
        if (ent->etype != XML_INTERNAL_GENERAL_ENTITY) return 0;
        if (auto it = known_.find(ent); it != known_.end()) return it->second;
        // An entity met again while its own text is still being measured contains itself. The
        // kLimit + 1 carries up through the callers; without this set the recursion would not end.
        if (!visiting_.insert(ent).second) return kLimit + 1;
        std::string_view content = View(ent->content);
        std::size_t size = 0;
        // With a declared as "xy" and b as "&a;&a;!", b measures 2 + 2 + 1 = 5. The loop stops
        // once size passes kLimit, so the sum stays near twice the limit at most and cannot
        // overflow.
        for (std::size_t i = 0; i < content.size() && size <= kLimit;) {
            if (content[i] == '&') {
                std::size_t end = content.find(';', i);
                if (end == std::string_view::npos) break;
                std::string_view name = content.substr(i + 1, end - i - 1);
                i = end + 1;
                if (!name.empty() && name.front() == '#') {
                    size += 1;
                    continue;
                }
                std::string key(name);
                xmlEntityPtr inner = xmlGetDocEntity(doc_, reinterpret_cast<const xmlChar*>(key.c_str()));
                // xmlGetDocEntity also finds the built-in entities, such as amp, which stand for
                // one character.
                if (inner && inner->etype == XML_INTERNAL_PREDEFINED_ENTITY) {
                    size += 1;
                } else if (inner) {
                    size += Of(inner);
                }
                continue;
            }
            auto c = static_cast<unsigned char>(content[i++]);
            // Counts at lead bytes and skips continuation bytes: C3 A9 counts 1, and F0 9F 98 80,
            // a code point above U+FFFF, counts 2 for its surrogate pair.
            if ((c & 0xC0) != 0x80) size += c >= 0xF0 ? 2 : 1;  // UTF-16 units
        }
        visiting_.erase(ent);
        // Oversized results are cut to kLimit + 1, so callers can add them without overflow.
        // known_ keeps the size, so an entity used many times is scanned once.
        if (size > kLimit) size = kLimit + 1;
        known_.emplace(ent, size);
        return size;
    }

    // The total of every internal entity that the document declares.
    std::size_t DeclaredTotal() {
        if (!doc_->intSubset || !doc_->intSubset->entities) return 0;
        std::size_t total = 0;
        auto* hash = static_cast<xmlHashTablePtr>(doc_->intSubset->entities);
        struct Scan {
            EntitySizes* self;
            std::size_t* total;
        } scan{this, &total};
        xmlHashScan(
            hash,
            [](void* payload, void* data, const xmlChar*) {
                auto* s = static_cast<Scan*>(data);
                if (*s->total <= kLimit) *s->total += s->self->Of(static_cast<xmlEntityPtr>(payload));
            },
            &scan);
        return total;
    }

private:
    xmlDocPtr doc_;
    std::unordered_map<xmlEntityPtr, std::size_t> known_;
    std::unordered_set<xmlEntityPtr> visiting_;
};

// Copies a libxml2 tree into XmlElementNode, expanding entity references.
class TreeBuilder {
public:
    explicit TreeBuilder(xmlDocPtr doc) : doc_(doc), sizes_(doc) {}

    // Fills out from one libxml2 element and recurses through Children. preserve comes in as the
    // parent's xml:space state. On false, out is only partly filled and must be dropped.
    bool Element(xmlNodePtr node, bool preserve, XmlElementNode& out) {
        out.SetName(XmlName(node->ns ? std::string(View(node->ns->href)) : std::string(),
                            std::string(View(node->name))));
        // Namespace declarations go before the ordinary attributes. xmlns:p="u" gets the xmlns
        // namespace and local name p, while the default xmlns="u" gets local name xmlns and no
        // namespace.
        for (xmlNsPtr ns = node->nsDef; ns; ns = ns->next) {
            XmlAttribute a;
            if (ns->prefix) {
                a.name = XmlName(std::string(kXmlnsNamespace), std::string(View(ns->prefix)));
                a.qualifiedName = "xmlns:" + std::string(View(ns->prefix));
            } else {
                a.name = XmlName(std::string("xmlns"));
                a.qualifiedName = "xmlns";
            }
            a.value = std::string(View(ns->href));
            out.AddAttribute(std::move(a));
        }
        for (xmlAttrPtr attr = node->properties; attr; attr = attr->next) {
            // References in the value must be counted first, since xmlNodeListGetString below
            // expands them into one string.
            for (xmlNodePtr part = attr->children; part; part = part->next) {
                if (part->type == XML_ENTITY_REF_NODE && !Count(part)) return false;
            }
            XmlAttribute a;
            std::string ns = attr->ns ? std::string(View(attr->ns->href)) : std::string();
            a.name = XmlName(ns, std::string(View(attr->name)));
            a.qualifiedName = attr->ns && attr->ns->prefix
                                  ? std::string(View(attr->ns->prefix)) + ":" + std::string(View(attr->name))
                                  : std::string(View(attr->name));
            xmlChar* value = xmlNodeListGetString(doc_, attr->children, 1);
            a.value = std::string(View(value));
            xmlFree(value);
            if (ns == reinterpret_cast<const char*>(XML_XML_NAMESPACE) && a.name.localName == "space") {
                // The state set here holds for this element and, passed on through Children, for
                // its descendants until one of them sets it again. Other values keep the inherited
                // state.
                if (a.value == "preserve") preserve = true;
                if (a.value == "default") preserve = false;
            }
            out.AddAttribute(std::move(a));
        }
        std::string pending;
        bool hasPending = false;
        if (!Children(node->children, preserve, true, out, pending, hasPending)) return false;
        Flush(out, preserve, pending, hasPending);
        return true;
    }

private:
    // Adds one reference's expanded length to the document's total.
    bool Count(xmlNodePtr ref) {
        xmlEntityPtr ent = xmlGetDocEntity(doc_, ref->name);
        if (!ent || ent->etype != XML_INTERNAL_GENERAL_ENTITY) return false;
        // total_ covers the whole document: an entity of 6,000,000 characters fits once, but a
        // second reference makes 12,000,000 and is refused. The first sum above the limit ends the
        // build, so total_ stays far from overflow.
        total_ += sizes_.Of(ent);
        return total_ <= kLimit;
    }

    // Ends the current run of text. White space alone, such as indentation between elements,
    // becomes a node only under preserve. clear brings the moved-from string back to a known
    // state.
    static void Flush(XmlElementNode& out, bool preserve, std::string& pending, bool& hasPending) {
        if (!hasPending) return;
        if (preserve || !IsXmlSpace(pending)) {
            out.AddNode(XmlNode{XmlNode::Kind::Text, std::move(pending), {}, nullptr});
        }
        pending.clear();
        hasPending = false;
    }

    // Appends first and its following siblings to out. pending and hasPending pass by reference
    // through entity expansions, so text around and inside a reference joins into one node:
    // "a&e;b" with e declared as "x" gives "axb". An element, CDATA section, comment or processing
    // instruction ends the run.
    bool Children(xmlNodePtr first, bool preserve, bool count, XmlElementNode& out, std::string& pending,
                  bool& hasPending) {
        for (xmlNodePtr n = first; n; n = n->next) {
            switch (n->type) {
                case XML_TEXT_NODE:
                    pending += View(n->content);
                    hasPending = true;
                    break;
                case XML_ENTITY_REF_NODE: {
                    // Inner references are within the outer one's counted length.
                    if (count && !Count(n)) return false;
                    xmlEntityPtr ent = xmlGetDocEntity(doc_, n->name);
                    if (!ent || ent->etype != XML_INTERNAL_GENERAL_ENTITY) return false;
                    // An entity that has text but no parsed content is refused, as skipping it
                    // would silently lose that text.
                    if (!ent->children && !View(ent->content).empty()) return false;
                    if (!Children(ent->children, preserve, false, out, pending, hasPending)) return false;
                    break;
                }
                case XML_ELEMENT_NODE: {
                    Flush(out, preserve, pending, hasPending);
                    auto child = std::make_shared<XmlElementNode>();
                    if (!Element(n, preserve, *child)) return false;
                    out.AddNode(XmlNode{XmlNode::Kind::Element, {}, {}, std::move(child)});
                    break;
                }
                case XML_CDATA_SECTION_NODE:
                    Flush(out, preserve, pending, hasPending);
                    out.AddNode(XmlNode{XmlNode::Kind::CData, std::string(View(n->content)), {}, nullptr});
                    break;
                case XML_COMMENT_NODE:
                    Flush(out, preserve, pending, hasPending);
                    out.AddNode(XmlNode{XmlNode::Kind::Comment, std::string(View(n->content)), {}, nullptr});
                    break;
                case XML_PI_NODE:
                    Flush(out, preserve, pending, hasPending);
                    out.AddNode(XmlNode{XmlNode::Kind::ProcessingInstruction, std::string(View(n->content)),
                                        std::string(View(n->name)), nullptr});
                    break;
                default:
                    break;
            }
        }
        return true;
    }

    xmlDocPtr doc_;
    EntitySizes sizes_;
    std::size_t total_ = 0;
};

}  // namespace

std::optional<XmlElementNode> XmlElementNode::Parse(std::string_view utf8) {
    if (utf8.empty() || utf8.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
    InitLibrary();
    ParseResult parsed = ParseDocument(utf8, Mode::Normal);
    // The parser's own guards refuse entities that expand far beyond the text
    // around them, and text nodes, names or nesting beyond its fixed sizes,
    // all of which we accept. When everything the document declares fits the
    // entity limit, parse again without those guards: the work stays bounded,
    // and a malformed text fails again. The declarations are read afresh, since
    // a refused parse may have cut entity texts short.
    if (!parsed.wellFormed) {
        ParseResult prolog = ParseDocument(utf8, Mode::PrologOnly);
        // The stop code shows that the root element was reached; a faulty prolog ends with another
        // code and is not tried again.
        if (prolog.error == XML_ERR_USER_STOP && prolog.doc &&
            EntitySizes(prolog.doc.get()).DeclaredTotal() <= kLimit) {
            parsed = ParseDocument(utf8, Mode::Unguarded);
        }
    }
    if (!parsed.wellFormed || !parsed.doc) return std::nullopt;
    xmlNodePtr root = xmlDocGetRootElement(parsed.doc.get());
    if (!root) return std::nullopt;
    XmlElementNode element;
    // preserve starts as false, so white space between elements is dropped unless xml:space asks
    // for it.
    if (!TreeBuilder(parsed.doc.get()).Element(root, false, element)) return std::nullopt;
    return element;
}

}  // namespace Tarnwick::Platform
