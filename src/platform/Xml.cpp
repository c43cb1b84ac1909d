#include "platform/Xml.h"

#include <libxml/SAX2.h>
#include <libxml/entities.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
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

// --- The element tree --------------------------------------------------------

XmlElementNode::~XmlElementNode() {
    std::vector<std::shared_ptr<const XmlElementNode>> doomed;
    auto release = [&doomed](std::vector<XmlNode>& nodes) {
        for (auto& node : nodes) {
            if (node.element && node.element.use_count() == 1) doomed.push_back(std::move(node.element));
        }
    };
    release(nodes_);
    while (!doomed.empty()) {
        std::shared_ptr<const XmlElementNode> last = std::move(doomed.back());
        doomed.pop_back();
        // The last owner may take the children apart before the element goes.
        release(const_cast<XmlElementNode&>(*last).nodes_);
    }
}

namespace {

// Calls visit for every node below `top` in document order, an element before
// its children, until visit returns false.
template <typename Visit>
void WalkNodes(const XmlElementNode& top, Visit&& visit) {
    std::vector<std::pair<const XmlElementNode*, std::size_t>> stack{{&top, 0}};
    while (!stack.empty()) {
        auto& [element, next] = stack.back();
        if (next == element->Nodes().size()) {
            stack.pop_back();
            continue;
        }
        const XmlNode& node = element->Nodes()[next++];
        if (!visit(node)) return;
        if (node.kind == XmlNode::Kind::Element) stack.emplace_back(node.element.get(), 0);
    }
}

}  // namespace

std::vector<const XmlElementNode*> XmlElementNode::Descendants(const XmlName& name) const {
    std::vector<const XmlElementNode*> out;
    WalkNodes(*this, [&](const XmlNode& node) {
        if (node.kind == XmlNode::Kind::Element && node.element->Name() == name) out.push_back(node.element.get());
        return true;
    });
    return out;
}

const XmlElementNode* XmlElementNode::FirstDescendant(const XmlName& name) const {
    const XmlElementNode* found = nullptr;
    WalkNodes(*this, [&](const XmlNode& node) {
        if (node.kind == XmlNode::Kind::Element && node.element->Name() == name) found = node.element.get();
        return found == nullptr;
    });
    return found;
}

const XmlElementNode* XmlElementNode::FirstElement() const {
    for (const auto& node : nodes_) {
        if (node.kind == XmlNode::Kind::Element) return node.element.get();
    }
    return nullptr;
}

std::string XmlElementNode::Value() const {
    std::string out;
    WalkNodes(*this, [&](const XmlNode& node) {
        if (node.kind == XmlNode::Kind::Text || node.kind == XmlNode::Kind::CData) out += node.value;
        return true;
    });
    return out;
}

// --- Parsing -------------------------------------------------------------------

namespace {

constexpr std::size_t kCharacterLimit = XmlElementNode::MaxEntityCharacters;
constexpr std::string_view kXmlnsNamespace = "http://www.w3.org/2000/xmlns/";

// Nothing outside the text is ever loaded, whatever the parser asks for.
xmlParserInputPtr RefuseExternal(const char*, const char*, xmlParserCtxtPtr) { return nullptr; }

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

std::string_view View(const xmlChar* begin, const xmlChar* end) {
    return std::string_view(reinterpret_cast<const char*>(begin), static_cast<std::size_t>(end - begin));
}

bool IsXmlSpace(std::string_view text) {
    for (char c : text) {
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
    }
    return true;
}

// Where the markup that ends with `close`, searched from `from`, is over; the
// end of the text when it never closes (the parser stops there too).
std::size_t Past(std::string_view text, std::size_t from, std::string_view close) {
    std::size_t end = text.find(close, from);
    return end == std::string_view::npos ? text.size() : end + close.size();
}

// Where a document type declaration whose name begins at `i` ends, read as the
// parser reads it: literals, the internal subset's declarations, comments and
// processing instructions may hold "]", ">" and "<". Anything unexpected
// gives the end of the text: the parser refuses the document there.
std::size_t DoctypeEnd(std::string_view text, std::size_t i) {
    const std::size_t n = text.size();
    enum class In { Doctype, Subset, Declaration } in = In::Doctype;
    while (i < n) {
        char c = text[i];
        if ((c == '"' || c == '\'') && in != In::Subset) {
            std::size_t close = text.find(c, i + 1);
            if (close == std::string_view::npos) return n;
            i = close + 1;
        } else if (in == In::Doctype) {
            if (c == '>') return i + 1;
            if (c == '<') return n;
            if (c == '[') in = In::Subset;
            ++i;
        } else if (in == In::Declaration) {
            if (c == '<') return n;
            if (c == '>') in = In::Subset;
            ++i;
        } else if (c == ']') {
            in = In::Doctype;
            ++i;
        } else if (text.compare(i, 4, "<!--") == 0) {
            i = Past(text, i + 4, "-->");
        } else if (text.compare(i, 2, "<?") == 0) {
            i = Past(text, i + 2, "?>");
        } else if (text.compare(i, 2, "<!") == 0) {
            in = In::Declaration;
            i += 2;
        } else if (c == '<' || c == '"' || c == '\'') {
            return n;
        } else {
            ++i;
        }
    }
    return n;
}

// False when a start tag in the text may carry more than `limit` attributes.
// Every attribute of a tag, namespace declarations included, has its "="
// outside quotes before the tag's closing ">", and an attribute never holds a
// raw "<", so counting from each "<" to the tag's end or the next "<" bounds
// what the parser will read. Comments, CDATA sections, processing
// instructions and the document type declaration hold no tag (the tags that an
// entity brings are checked where it is used), so a "<" in them counts
// nothing. This runs before the parser, whose own checks of one tag's
// attributes grow with the square of their number.
bool StartTagsWithin(std::string_view text, std::size_t limit) {
    std::size_t i = 0;
    while ((i = text.find('<', i)) != std::string_view::npos) {
        if (text.compare(i, 4, "<!--") == 0) {
            i = Past(text, i + 4, "-->");
            continue;
        }
        if (text.compare(i, 9, "<![CDATA[") == 0) {
            i = Past(text, i + 9, "]]>");
            continue;
        }
        if (text.compare(i, 9, "<!DOCTYPE") == 0) {
            i = DoctypeEnd(text, i + 9);
            continue;
        }
        if (text.compare(i, 2, "<?") == 0) {
            i = Past(text, i + 2, "?>");
            continue;
        }
        ++i;
        if (i == text.size() || text[i] == '/' || text[i] == '!') continue;
        std::size_t count = 0;
        char quote = 0;
        for (; i < text.size() && text[i] != '<'; ++i) {
            char c = text[i];
            if (quote) {
                if (c == quote) quote = 0;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '=') {
                if (++count > limit) return false;
            } else if (c == '>') {
                break;
            }
        }
    }
    return true;
}

// Adds without wrapping.
void AddCapped(std::size_t& total, std::size_t amount) {
    total = amount > SIZE_MAX - total ? SIZE_MAX : total + amount;
}

// What one internal entity's replacement text reaches, through the references
// it holds (memoised): how deep they nest, whether a "<" appears anywhere in
// it, and whether all its start tags keep to the attribute limit.
class EntityFacts {
public:
    explicit EntityFacts(xmlDocPtr doc) : doc_(doc) {}

    struct Facts {
        std::size_t nesting = 0;  // 1 for text without references
        bool hasLessThan = false;
        bool refersOutside = false;  // to an external, unparsed or undeclared entity
        bool usable = false;         // within the nesting and attribute limits, no loop
    };

    const Facts& Of(xmlEntityPtr ent) { return Compute(ent, 1); }

private:
    const Facts& Compute(xmlEntityPtr ent, std::size_t level) {
        static const Facts unusable;
        if (auto it = known_.find(ent); it != known_.end()) return it->second;
        if (level > XmlElementNode::MaxEntityNesting || !visiting_.insert(ent).second) return unusable;
        std::string_view content = View(ent->content);
        Facts facts;
        facts.nesting = 1;
        facts.usable = StartTagsWithin(content, XmlElementNode::MaxAttributes);
        facts.hasLessThan = content.find('<') != std::string_view::npos;
        // Each "&" up to the next ";" is read as a reference. The ";" is found
        // once for all the "&"s before it (character references may have
        // written any number of them): a scan from each would take the square
        // of their number.
        std::size_t end = 0;
        for (std::size_t i = content.find('&'), next; facts.usable && i != std::string_view::npos; i = next) {
            next = content.find('&', i + 1);
            if (end <= i) end = content.find(';', i);
            if (end == std::string_view::npos) break;
            if (content[i + 1] == '#') continue;
            if (next < end) {  // a name that holds a "&" names no entity
                facts.refersOutside = true;
                continue;
            }
            std::string name(content.substr(i + 1, end - i - 1));
            xmlEntityPtr inner = xmlGetDocEntity(doc_, reinterpret_cast<const xmlChar*>(name.c_str()));
            if (inner && inner->etype == XML_INTERNAL_PREDEFINED_ENTITY) continue;
            if (!inner || inner->etype != XML_INTERNAL_GENERAL_ENTITY) {
                facts.refersOutside = true;
                continue;
            }
            const Facts& below = Compute(inner, level + 1);
            facts.usable = below.usable;
            facts.nesting = std::max(facts.nesting, below.nesting + 1);
            facts.hasLessThan = facts.hasLessThan || below.hasLessThan;
            facts.refersOutside = facts.refersOutside || below.refersOutside;
        }
        visiting_.erase(ent);
        if (!facts.usable) return unusable;  // the parse is refused; nothing to remember
        return known_.emplace(ent, facts).first->second;
    }

    xmlDocPtr doc_;
    std::unordered_map<xmlEntityPtr, Facts> known_;
    std::unordered_set<xmlEntityPtr> visiting_;
};

// The state of one parse, reached from the parser's callbacks. The callbacks
// of the document's context and of the contexts that parse entity texts at
// their first reference all run on the parsing thread, below Parse.
struct ParseState {
    xmlParserCtxtPtr document = nullptr;
    bool refused = false;
    std::size_t depth = 0;
    std::vector<std::size_t> declarationsOpen;  // namespace declarations per open element
    std::size_t declarationsInScope = 0;
    std::size_t declarations = 0;
    std::unordered_map<std::string, std::size_t> attributeDeclarations;  // per element name
    std::size_t characters = 0;                                          // added by entities and defaults
    std::size_t nodes = 0;
    std::optional<EntityFacts> facts;

    // Marks the parse as failed and ends it. The parser's loops end at the
    // EOF state; xmlStopParser would also reset the input that code below a
    // callback may still hold. A state overwritten on the way out is set
    // again by the next callback.
    void Refuse(xmlParserCtxtPtr ctxt) {
        refused = true;
        for (xmlParserCtxtPtr c : {ctxt, document}) {
            if (!c) continue;
            c->wellFormed = 0;
            c->instate = XML_PARSER_EOF;
        }
    }
    bool AddCharacters(xmlParserCtxtPtr ctxt, std::size_t amount) {
        AddCapped(characters, amount);
        if (characters > kCharacterLimit) Refuse(ctxt);
        return !refused;
    }
    bool AddNodes(xmlParserCtxtPtr ctxt, std::size_t amount) {
        AddCapped(nodes, amount);
        if (nodes > XmlElementNode::MaxNodes) Refuse(ctxt);
        return !refused;
    }
};

thread_local ParseState* tState = nullptr;

xmlParserCtxtPtr Context(void* ctx) { return static_cast<xmlParserCtxtPtr>(ctx); }

void OnStartElement(void* ctx, const xmlChar* localname, const xmlChar* prefix, const xmlChar* uri, int nbNamespaces,
                    const xmlChar** namespaces, int nbAttributes, int nbDefaulted, const xmlChar** attributes) {
    ParseState& s = *tState;
    xmlParserCtxtPtr ctxt = Context(ctx);
    auto declarations = static_cast<std::size_t>(nbNamespaces);
    auto count = static_cast<std::size_t>(nbAttributes) + declarations;
    if (s.depth + 1 > XmlElementNode::MaxDepth || count > XmlElementNode::MaxAttributes ||
        s.declarationsInScope + declarations > XmlElementNode::MaxAttributes || (prefix && !uri)) {
        s.Refuse(ctxt);
    }
    for (int i = 0; i < nbAttributes && !s.refused; ++i) {
        if (attributes[5 * i + 1] && !attributes[5 * i + 2]) s.Refuse(ctxt);  // an undeclared prefix
    }
    if (!s.refused && ctxt == s.document) {
        // Entity texts are counted where the tree takes them in; the
        // document's own elements here, with the defaults the DTD adds.
        // Each entity reference in a value becomes a node of its own.
        std::size_t nodes = 1 + count;
        for (int i = 0; i < nbAttributes; ++i) {
            std::string_view value = View(attributes[5 * i + 3], attributes[5 * i + 4]);
            nodes += static_cast<std::size_t>(std::count(value.begin(), value.end(), '&'));
            if (i >= nbAttributes - nbDefaulted) s.AddCharacters(ctxt, Utf16Length(value));
        }
        s.AddNodes(ctxt, nodes);
    }
    if (s.refused) {
        s.Refuse(ctxt);
        return;
    }
    ++s.depth;
    s.declarationsOpen.push_back(declarations);
    s.declarationsInScope += declarations;
    xmlSAX2StartElementNs(ctx, localname, prefix, uri, nbNamespaces, namespaces, nbAttributes, nbDefaulted, attributes);
}

void OnEndElement(void* ctx, const xmlChar* localname, const xmlChar* prefix, const xmlChar* uri) {
    ParseState& s = *tState;
    if (s.refused || s.declarationsOpen.empty()) return;
    --s.depth;
    s.declarationsInScope -= s.declarationsOpen.back();
    s.declarationsOpen.pop_back();
    xmlSAX2EndElementNs(ctx, localname, prefix, uri);
}

void OnCharacters(void* ctx, const xmlChar* text, int len) {
    if (!tState->refused) xmlSAX2Characters(ctx, text, len);
}

void OnCData(void* ctx, const xmlChar* text, int len) {
    ParseState& s = *tState;
    if (Context(ctx) == s.document) s.AddNodes(Context(ctx), 1);
    if (!s.refused) xmlSAX2CDataBlock(ctx, text, len);
}

void OnComment(void* ctx, const xmlChar* text) {
    ParseState& s = *tState;
    if (Context(ctx) == s.document) s.AddNodes(Context(ctx), 1);
    if (!s.refused) xmlSAX2Comment(ctx, text);
}

void OnProcessingInstruction(void* ctx, const xmlChar* target, const xmlChar* data) {
    ParseState& s = *tState;
    if (Context(ctx) == s.document) s.AddNodes(Context(ctx), 1);
    if (!s.refused) xmlSAX2ProcessingInstruction(ctx, target, data);
}

void OnReference(void* ctx, const xmlChar* name) {
    ParseState& s = *tState;
    if (Context(ctx) == s.document) s.AddNodes(Context(ctx), 1);
    if (!s.refused) xmlSAX2Reference(ctx, name);
}

// The DTD's tables grow worse than linearly with their entries: at most
// MaxDeclarations entity, element, notation and attribute declarations.
bool CountDeclaration(void* ctx) {
    ParseState& s = *tState;
    if (!s.refused && ++s.declarations > XmlElementNode::MaxDeclarations) s.Refuse(Context(ctx));
    return !s.refused;
}

void OnEntityDeclaration(void* ctx, const xmlChar* name, int type, const xmlChar* publicId, const xmlChar* systemId,
                         xmlChar* content) {
    if (CountDeclaration(ctx)) xmlSAX2EntityDecl(ctx, name, type, publicId, systemId, content);
}

void OnElementDeclaration(void* ctx, const xmlChar* name, int type, xmlElementContentPtr content) {
    if (CountDeclaration(ctx)) xmlSAX2ElementDecl(ctx, name, type, content);
}

void OnNotationDeclaration(void* ctx, const xmlChar* name, const xmlChar* publicId, const xmlChar* systemId) {
    if (CountDeclaration(ctx)) xmlSAX2NotationDecl(ctx, name, publicId, systemId);
}

void OnUnparsedEntityDeclaration(void* ctx, const xmlChar* name, const xmlChar* publicId, const xmlChar* systemId,
                                 const xmlChar* notation) {
    if (CountDeclaration(ctx)) xmlSAX2UnparsedEntityDecl(ctx, name, publicId, systemId, notation);
}

xmlEntityPtr OnGetEntity(void* ctx, const xmlChar* name) {
    ParseState& s = *tState;
    xmlParserCtxtPtr ctxt = Context(ctx);
    if (s.refused) return nullptr;
    xmlEntityPtr ent = xmlSAX2GetEntity(ctx, name);
    // The declaration itself looks its entity up once; that is no use.
    if (!ent || ent->etype != XML_INTERNAL_GENERAL_ENTITY || ctxt->instate == XML_PARSER_ENTITY_VALUE) return ent;
    if (!s.facts) {
        s.Refuse(ctxt);
        return nullptr;
    }
    const EntityFacts::Facts& facts = s.facts->Of(ent);
    if (!facts.usable) {
        s.Refuse(ctxt);
        return nullptr;
    }
    if (ctxt->instate == XML_PARSER_ATTRIBUTE_VALUE) {
        // No "<" may reach an attribute value, however deep. The parser
        // would expand the whole text once more to look for one, unbounded;
        // marking the entity as checked spares that, and the tree counts
        // what attributes take in.
        // Nor, through the entity, a reference that the parser would refuse
        // there (an external or unparsed entity, or one never declared).
        if (facts.hasLessThan || facts.refersOutside) {
            s.Refuse(ctxt);
            return nullptr;
        }
        if (ent->checked == 0) ent->checked = 2;
    } else if (ent->checked != 0 && !ent->children && ent->content && *ent->content) {
        // Checked by an attribute whose value was never built (an unused
        // default): content references need the nodes, which are text alone.
        ent->children = xmlStringGetNodeList(ctxt->myDoc, ent->content);
        for (xmlNodePtr n = ent->children; n; n = n->next) {
            n->parent = reinterpret_cast<xmlNodePtr>(ent);
            ent->last = n;
        }
        ent->owner = 1;
    }
    return ent;
}

xmlEntityPtr OnGetParameterEntity(void* ctx, const xmlChar* name) {
    ParseState& s = *tState;
    xmlParserCtxtPtr ctxt = Context(ctx);
    if (s.refused) return nullptr;
    xmlEntityPtr ent = xmlSAX2GetParameterEntity(ctx, name);
    if (ent && ent->etype == XML_EXTERNAL_PARAMETER_ENTITY) {
        // Never read. What it might declare stays unknown, so references to
        // undeclared entities are no error from here on but stay unexpanded.
        ctxt->hasPErefs = 1;
        return nullptr;
    }
    // Every reference is parsed anew: count each against the entity limit.
    if (ent && ctxt->instate != XML_PARSER_ENTITY_VALUE &&
        !s.AddCharacters(ctxt, 1 + Utf16Length(View(ent->content)))) {
        return nullptr;
    }
    return ent;
}

void OnAttributeDeclaration(void* ctx, const xmlChar* element, const xmlChar* name, int type, int def,
                            const xmlChar* defaultValue, xmlEnumerationPtr tree) {
    ParseState& s = *tState;
    if (CountDeclaration(ctx) &&
        ++s.attributeDeclarations[std::string(View(element))] > XmlElementNode::MaxAttributes) {
        s.Refuse(Context(ctx));
    }
    if (s.refused) {
        xmlFreeEnumeration(tree);
        return;
    }
    xmlSAX2AttributeDecl(ctx, element, name, type, def, defaultValue, tree);
}

// Errors of well-formedness and of namespaces fail the parse; warnings (such
// as an entity that only an unread external DTD could declare) do not.
void OnError(void*, xmlErrorPtr error) {
    if (!tState || !error) return;
    if (error->level == XML_ERR_FATAL || (error->domain == XML_FROM_NAMESPACE && error->level == XML_ERR_ERROR)) {
        tState->Refuse(nullptr);
    }
}

struct DocDeleter {
    void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
using DocPtr = std::unique_ptr<xmlDoc, DocDeleter>;

struct ContextDeleter {
    void operator()(xmlParserCtxt* ctxt) const { xmlFreeParserCtxt(ctxt); }
};

// Parses into a libxml2 tree; null for any XML error or limit.
DocPtr ParseDocument(std::string_view text, ParseState& state) {
    std::unique_ptr<xmlParserCtxt, ContextDeleter> ctxt(
        xmlCreateMemoryParserCtxt(text.data(), static_cast<int>(text.size())));
    if (!ctxt) throw std::bad_alloc();
    // The text is UTF-8 already: an encoding in the declaration does not count.
    // Attribute defaults declared in the internal subset are part of the tree
    // (an xml:space default among them); the external subset stays unread.
    // The parser's own size guards are lifted: the limits are ours, counted
    // as the document uses what it declares. Recovery keeps the callbacks
    // coming after an error, so that the next one ends the parse.
    xmlCtxtUseOptions(ctxt.get(), XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_IGNORE_ENC |
                                      XML_PARSE_DTDATTR | XML_PARSE_HUGE | XML_PARSE_RECOVER);
    xmlSAXHandler* sax = ctxt->sax;
    sax->startElementNs = OnStartElement;
    sax->endElementNs = OnEndElement;
    sax->characters = OnCharacters;
    sax->ignorableWhitespace = OnCharacters;
    sax->cdataBlock = OnCData;
    sax->comment = OnComment;
    sax->processingInstruction = OnProcessingInstruction;
    sax->reference = OnReference;
    sax->getEntity = OnGetEntity;
    sax->getParameterEntity = OnGetParameterEntity;
    sax->attributeDecl = OnAttributeDeclaration;
    sax->entityDecl = OnEntityDeclaration;
    sax->elementDecl = OnElementDeclaration;
    sax->notationDecl = OnNotationDeclaration;
    sax->unparsedEntityDecl = OnUnparsedEntityDeclaration;
    sax->externalSubset = nullptr;
    sax->serror = OnError;
    sax->error = nullptr;
    sax->warning = nullptr;
    xmlSwitchEncoding(ctxt.get(), XML_CHAR_ENCODING_UTF8);
    state.document = ctxt.get();
    tState = &state;
    struct Reset {
        ~Reset() { tState = nullptr; }
    } reset;
    // The entity facts need the document, which the parser creates first thing.
    sax->startDocument = [](void* ctx) {
        xmlSAX2StartDocument(ctx);
        if (Context(ctx)->myDoc) tState->facts.emplace(Context(ctx)->myDoc);
    };
    xmlParseDocument(ctxt.get());
    DocPtr doc(ctxt->myDoc);
    ctxt->myDoc = nullptr;
    state.document = nullptr;  // the tree builder counts on after the context is gone
    if (state.refused || !ctxt->wellFormed || !ctxt->nsWellFormed || !state.facts) return nullptr;
    return doc;
}

// Copies a libxml2 tree into XmlElementNode without recursion over elements.
// An entity's expansion is built once for each xml:space context and shared
// by its references; each reference counts its expansion against the limits.
class TreeBuilder {
public:
    TreeBuilder(xmlDocPtr doc, ParseState& state) : doc_(doc), state_(state) {}

    bool Build(xmlNodePtr root, XmlElementNode& out) {
        Stats stats;
        Sink sink(&out, false, false);
        if (!Element(root, out, sink.preserve, true, stats)) return false;
        return Walk(root->children, sink, 0, true, stats);
    }

private:
    // Where nodes go: an element's children, or the top of an entity's
    // expansion, whose text stays as it is until a reference places it.
    struct Sink {
        Sink(XmlElementNode* element, bool preserve, bool raw) : element(element), preserve(preserve), raw(raw) {}
        XmlElementNode* element;  // or null for a fragment
        std::vector<XmlNode>* fragment = nullptr;
        bool preserve;
        bool raw;
        std::string pending;
        bool hasPending = false;

        void Text(std::string_view text) {
            if (text.empty()) return;
            pending += text;
            hasPending = true;
        }
        void Flush() {
            if (!hasPending) return;
            if (raw || preserve || !IsXmlSpace(pending))
                Push(XmlNode{XmlNode::Kind::Text, std::move(pending), {}, nullptr});
            pending.clear();
            hasPending = false;
        }
        void Add(XmlNode node) {
            Flush();
            Push(std::move(node));
        }
        void Push(XmlNode node) {
            if (element) {
                element->AddNode(std::move(node));
            } else {
                fragment->push_back(std::move(node));
            }
        }
    };

    struct Stats {
        std::size_t depth = 0;       // deepest element, relative to the walk's start
        std::size_t characters = 0;  // text and attribute values
        std::size_t nodes = 0;
    };

    struct Fragment {
        std::vector<XmlNode> nodes;
        Stats stats;
    };

    // Counts what the walk adds: into the parse's totals for the document
    // itself, into the fragment's own figures while an expansion is built.
    bool Count(bool document, Stats& stats, std::size_t characters, std::size_t nodes) {
        if (document) return state_.AddCharacters(nullptr, characters) && state_.AddNodes(nullptr, nodes);
        AddCapped(stats.characters, characters);
        AddCapped(stats.nodes, nodes);
        return stats.characters <= kCharacterLimit && stats.nodes <= XmlElementNode::MaxNodes;
    }

    // Name and attributes of an element; `preserve` follows its xml:space.
    // In the document itself, elements and attributes were counted while
    // parsing; only what entities bring into attribute values counts here.
    bool Element(xmlNodePtr node, XmlElementNode& out, bool& preserve, bool document, Stats& stats) {
        out.SetName(
            XmlName(node->ns ? std::string(View(node->ns->href)) : std::string(), std::string(View(node->name))));
        std::size_t nodes = 1;
        std::size_t characters = 0;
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
            ++nodes;
            if (!document) characters += Utf16Length(a.value);
            out.AddAttribute(std::move(a));
        }
        for (xmlAttrPtr attr = node->properties; attr; attr = attr->next) {
            XmlAttribute a;
            std::string ns = attr->ns ? std::string(View(attr->ns->href)) : std::string();
            a.name = XmlName(ns, std::string(View(attr->name)));
            a.qualifiedName = attr->ns && attr->ns->prefix
                                  ? std::string(View(attr->ns->prefix)) + ":" + std::string(View(attr->name))
                                  : std::string(View(attr->name));
            std::size_t expanded = 0;
            if (!AttributeText(attr->children, a.value, expanded)) return false;
            if (ns == reinterpret_cast<const char*>(XML_XML_NAMESPACE) && a.name.localName == "space") {
                if (a.value == "preserve") preserve = true;
                if (a.value == "default") preserve = false;
            }
            ++nodes;
            characters += document ? expanded : Utf16Length(a.value);
            out.AddAttribute(std::move(a));
        }
        return Count(document, stats, characters, document ? 0 : nodes);
    }

    // An attribute's value with its entity references expanded; `expanded`
    // counts what the references added.
    bool AttributeText(xmlNodePtr first, std::string& out, std::size_t& expanded) {
        for (xmlNodePtr n = first; n; n = n->next) {
            if (n->type == XML_TEXT_NODE) {
                out += View(n->content);
            } else if (n->type == XML_ENTITY_REF_NODE) {
                xmlEntityPtr ent = xmlGetDocEntity(doc_, n->name);
                if (!ent || ent->etype == XML_EXTERNAL_GENERAL_PARSED_ENTITY) continue;  // never loaded
                const std::string* text = EntityText(ent, 1);
                if (!text) return false;
                out += *text;
                AddCapped(expanded, Utf16Length(*text));
                if (expanded > kCharacterLimit) return false;
            } else {
                return false;
            }
        }
        return true;
    }

    // The text of an entity within an attribute value (memoised).
    const std::string* EntityText(xmlEntityPtr ent, std::size_t level) {
        if (ent->etype == XML_INTERNAL_PREDEFINED_ENTITY) {
            auto [it, added] = texts_.try_emplace(ent, std::string(View(ent->content)));
            return &it->second;
        }
        if (ent->etype != XML_INTERNAL_GENERAL_ENTITY || level > XmlElementNode::MaxEntityNesting) return nullptr;
        if (auto it = texts_.find(ent); it != texts_.end()) return &it->second;
        if (!ent->children && ent->content && *ent->content) return nullptr;
        std::string text;
        for (xmlNodePtr n = ent->children; n; n = n->next) {
            if (n->type == XML_TEXT_NODE) {
                text += View(n->content);
            } else if (n->type == XML_ENTITY_REF_NODE) {
                xmlEntityPtr inner = xmlGetDocEntity(doc_, n->name);
                if (!inner || inner->etype == XML_EXTERNAL_GENERAL_PARSED_ENTITY) continue;
                const std::string* part = EntityText(inner, level + 1);
                if (!part) return nullptr;
                text += *part;
            } else {
                return nullptr;
            }
            if (text.size() > kCharacterLimit * 4) return nullptr;  // more UTF-8 bytes than any use may add
        }
        return &texts_.emplace(ent, std::move(text)).first->second;
    }

    // The expansion of an entity in content, built at its first use in that
    // xml:space context; null when it breaks a limit or loops.
    const Fragment* FragmentOf(xmlEntityPtr ent, bool preserve, std::size_t level) {
        auto key = std::make_pair(ent, preserve);
        if (auto it = fragments_.find(key); it != fragments_.end()) return &it->second;
        if (!ent->children && ent->content && *ent->content) return nullptr;
        if (level > XmlElementNode::MaxEntityNesting || !building_.insert(key).second) return nullptr;
        Fragment fragment;
        Sink sink(nullptr, preserve, true);
        sink.fragment = &fragment.nodes;
        bool ok = Walk(ent->children, sink, level, false, fragment.stats);
        sink.Flush();
        building_.erase(key);
        if (!ok) return nullptr;
        return &fragments_.emplace(key, std::move(fragment)).first->second;
    }

    // Builds the nodes of `first` and its siblings into `top`, elements
    // below it, iteratively. `level` is the entity nesting of the list.
    bool Walk(xmlNodePtr first, Sink& top, std::size_t level, bool document, Stats& stats) {
        struct Frame {
            xmlNodePtr next;
            Sink sink;
            std::size_t depth;  // of the frame's elements' parent, relative to the walk's start
        };
        std::vector<Frame> frames;
        frames.push_back(Frame{first, std::move(top), std::size_t{document ? 1u : 0u}});
        bool ok = true;
        while (ok && !frames.empty()) {
            Frame& frame = frames.back();
            if (!frame.next) {
                frame.sink.Flush();
                if (frames.size() == 1) top = std::move(frame.sink);
                frames.pop_back();
                continue;
            }
            xmlNodePtr n = frame.next;
            frame.next = n->next;
            switch (n->type) {
                case XML_TEXT_NODE:
                    frame.sink.Text(View(n->content));
                    if (!document) ok = Count(false, stats, Utf16Length(View(n->content)), 0);
                    break;
                case XML_ENTITY_REF_NODE: {
                    xmlEntityPtr ent = xmlGetDocEntity(doc_, n->name);
                    if (!ent || ent->etype == XML_EXTERNAL_GENERAL_PARSED_ENTITY) break;  // never loaded
                    if (ent->etype != XML_INTERNAL_GENERAL_ENTITY) {
                        ok = false;
                        break;
                    }
                    const Fragment* fragment = FragmentOf(ent, frame.sink.preserve, level + 1);
                    ok = fragment && frame.depth + fragment->stats.depth <= XmlElementNode::MaxDepth &&
                         Count(document, stats, fragment->stats.characters, fragment->stats.nodes);
                    if (!ok) break;
                    stats.depth = std::max(stats.depth, frame.depth + fragment->stats.depth);
                    for (const XmlNode& piece : fragment->nodes) {
                        if (piece.kind == XmlNode::Kind::Text) {
                            frame.sink.Text(piece.value);
                        } else {
                            frame.sink.Add(piece);
                        }
                    }
                    break;
                }
                case XML_ELEMENT_NODE: {
                    std::size_t depth = frame.depth + 1;
                    auto child = std::make_shared<XmlElementNode>();
                    bool preserve = frame.sink.preserve;
                    ok = depth <= XmlElementNode::MaxDepth && Element(n, *child, preserve, document, stats);
                    if (!ok) break;
                    stats.depth = std::max(stats.depth, depth);
                    XmlElementNode* element = child.get();
                    frame.sink.Add(XmlNode{XmlNode::Kind::Element, {}, {}, std::move(child)});
                    xmlNodePtr children = n->children;
                    frames.push_back(Frame{children, Sink(element, preserve, false), depth});
                    break;
                }
                case XML_CDATA_SECTION_NODE:
                case XML_COMMENT_NODE:
                case XML_PI_NODE: {
                    XmlNode node;
                    node.kind = n->type == XML_CDATA_SECTION_NODE ? XmlNode::Kind::CData
                                : n->type == XML_COMMENT_NODE     ? XmlNode::Kind::Comment
                                                                  : XmlNode::Kind::ProcessingInstruction;
                    node.value = std::string(View(n->content));
                    if (n->type == XML_PI_NODE) node.target = std::string(View(n->name));
                    if (!document) ok = Count(false, stats, Utf16Length(node.value), 1);
                    frame.sink.Add(std::move(node));
                    break;
                }
                default: break;
            }
        }
        return ok;
    }

    xmlDocPtr doc_;
    ParseState& state_;
    std::map<std::pair<xmlEntityPtr, bool>, Fragment> fragments_;
    std::set<std::pair<xmlEntityPtr, bool>> building_;
    std::unordered_map<xmlEntityPtr, std::string> texts_;
};

}  // namespace

std::optional<XmlElementNode> XmlElementNode::Parse(std::string_view utf8) {
    static_assert(MaxDocumentBytes <= static_cast<std::size_t>(INT_MAX));
    if (utf8.empty() || utf8.size() > MaxDocumentBytes) return std::nullopt;
    // A NUL is no XML character anywhere, and the parser would take it for
    // the end of the text.
    if (utf8.find('\0') != std::string_view::npos) return std::nullopt;
    if (!StartTagsWithin(utf8, MaxAttributes)) return std::nullopt;
    InitLibrary();
    ParseState state;
    DocPtr doc = ParseDocument(utf8, state);
    if (!doc) return std::nullopt;
    xmlNodePtr root = xmlDocGetRootElement(doc.get());
    if (!root) return std::nullopt;
    XmlElementNode element;
    if (!TreeBuilder(doc.get(), state).Build(root, element)) return std::nullopt;
    return element;
}

}  // namespace Tarnwick::Platform
