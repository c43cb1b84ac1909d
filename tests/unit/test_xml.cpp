// The XML adapter, the namespace removal and the web service module's lookups.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <string>

#include "ScratchFolder.h"
#include "Sockets.h"
#include "modules/WebServiceModule.h"
#include "platform/Xml.h"
#include "util/XElementExtension.h"

using Tarnwick::XElementExtension;
using Tarnwick::Modules::WebServiceModule;
using namespace Tarnwick::Platform;

namespace {

// OrderId occurs twice, 9 in the header and 42 in the body, so a search of the whole document can
// be told from one limited to the body.
const char* const kSoap11 =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\">\n"
    "  <soap:Header><Auth xmlns=\"urn:a\"><OrderId>9</OrderId></Auth></soap:Header>\n"
    "  <soap:Body>\n"
    "    <GetOrder xmlns=\"http://example.org/sales\"><OrderId>42</OrderId></GetOrder>\n"
    "  </soap:Body>\n"
    "</soap:Envelope>";

std::string Repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// Entities e0..e4 of 10, 100, ... 100,000 characters; the root holds `refs` times e4.
std::string Amplified(int refs, const std::string& moreDeclarations = "") {
    std::string dtd = "<!DOCTYPE r [<!ENTITY e0 \"0123456789\">";
    for (int level = 1; level <= 4; ++level) {
        dtd +=
            "<!ENTITY e" + std::to_string(level) + " \"" + Repeat("&e" + std::to_string(level - 1) + ";", 10) + "\">";
    }
    return dtd + moreDeclarations + "]><r>" + Repeat("&e4;", refs) + "</r>";
}

// `levels` elements a, one in the other, around `inner`.
std::string Nested(std::size_t levels, const std::string& inner = "") {
    std::string out;
    for (std::size_t i = 0; i < levels; ++i) out += "<a>";
    out += inner;
    for (std::size_t i = 0; i < levels; ++i) out += "</a>";
    return out;
}

// `count` attributes (or declarations, or attribute definitions) named by
// `form` with N for their number, separated by blanks.
std::string Numbered(std::size_t count, const std::string& form) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        std::string item = form;
        for (std::size_t at; (at = item.find('N')) != std::string::npos;) item.replace(at, 1, std::to_string(i));
        out += " " + item;
    }
    return out;
}

}  // namespace

TEST(XmlParse, TreeShapeAndWhiteSpace) {
    // The sample puts the node kinds, a default and a prefixed namespace, and blank text with and
    // without xml:space into one tree.
    auto root = XmlElementNode::Parse(
        "<?xml version='1.0'?><!--before--><a xmlns='urn:x' xmlns:p='urn:p' p:k='v' id='1'>\n"
        "  <b>one<![CDATA[<two>]]><!--c--><?pi data?>three</b>\n"
        "  <p:c xml:space='preserve'>  <d> </d></p:c>\n"
        "</a><!--after-->\n");
    ASSERT_TRUE(root);
    EXPECT_EQ(root->Name(), XmlName("urn:x", "a"));
    // Namespace declarations count as attributes and keep their place in the document: xmlns,
    // xmlns:p, p:k, id.
    ASSERT_EQ(root->Attributes().size(), 4u);
    EXPECT_EQ(root->Attributes()[1].qualifiedName, "xmlns:p");
    EXPECT_EQ(root->Attributes()[2].name, XmlName("urn:p", "k"));
    EXPECT_EQ(root->Attributes()[2].qualifiedName, "p:k");
    ASSERT_EQ(root->Nodes().size(), 2u);  // the blank text between elements is dropped
    const XmlElementNode* b = root->FirstElement();
    ASSERT_TRUE(b);
    // Text, CDATA, comment, processing instruction and text stay separate nodes in document order,
    // which fixes the indexes used below.
    ASSERT_EQ(b->Nodes().size(), 5u);
    EXPECT_EQ(b->Nodes()[1].kind, XmlNode::Kind::CData);
    EXPECT_EQ(b->Nodes()[3].kind, XmlNode::Kind::ProcessingInstruction);
    EXPECT_EQ(b->Nodes()[3].target, "pi");
    // The value joins text and CDATA and leaves out comments and processing instructions.
    EXPECT_EQ(b->Value(), "one<two>three");
    const XmlElementNode* c = root->FirstDescendant(XmlName("urn:p", "c"));
    ASSERT_TRUE(c);
    // Two blanks from c itself and one from d make three.
    EXPECT_EQ(c->Value(), "   ");  // kept under xml:space="preserve", inherited by d
    // d has no prefix, so it takes the default namespace urn:x although its parent is in urn:p.
    EXPECT_EQ(root->Descendants(XmlName("urn:x", "d")).size(), 1u);
    EXPECT_FALSE(root->FirstDescendant(XmlName("urn:x", "a")));  // the element itself is no descendant
}

TEST(XmlParse, ErrorsGiveNothing) {
    using namespace std::string_literals;
    for (const std::string& text : {""s, "  "s, "<a>"s, "<a></b>"s, "<a/><b/>"s, "text<a/>"s, "<a/>text"s,
                                    "<a>&undeclared;</a>"s, "<?xml version='1.0'?>"s, "<a>\x01</a>"s,
                                    // namespace prefixes must be declared; a NUL is no character
                                    "<m:List/>"s, "<a m:k='1'/>"s, "<a/>\0"s, "<a><!--\0--></a>"s}) {
        EXPECT_FALSE(XmlElementNode::Parse(text)) << text;
    }
}

TEST(XmlParse, InternalEntitiesExpandUpToTheLimit) {
    auto root = XmlElementNode::Parse(
        "<!DOCTYPE r [<!ENTITY in \"x<i>&amp;&inner;</i>\"><!ENTITY inner \"y\">]><r a='&inner;'>&in;z</r>");
    ASSERT_TRUE(root);
    EXPECT_EQ(root->Value(), "x&yz");
    EXPECT_EQ(root->Attributes()[0].value, "y");
    ASSERT_TRUE(root->FirstElement());
    EXPECT_EQ(root->FirstElement()->Name().localName, "i");

    // Ten million characters from entities in all are accepted, one more reference is not.
    auto full = XmlElementNode::Parse(Amplified(100));
    ASSERT_TRUE(full);
    EXPECT_EQ(full->Value().size(), 10'000'000u);
    EXPECT_FALSE(XmlElementNode::Parse(Amplified(101)));
    // What counts is what the document uses, not what it declares.
    auto unused = XmlElementNode::Parse(Amplified(100, "<!ENTITY big \"" + Repeat("&e4;", 101) + "\">"));
    ASSERT_TRUE(unused);
    EXPECT_EQ(unused->Value().size(), 10'000'000u);
}

// Every use counts: references in content and attribute values, attribute
// defaults of the DTD and parameter entities; references to empty entities
// cost nothing however many there are.
TEST(XmlParse, ExpansionIsCountedPerUse) {
    std::string e4 = Amplified(0).substr(0, Amplified(0).find("]>"));
    std::string empty = "<!DOCTYPE r [<!ENTITY z ''><!ENTITY y '" + Repeat("&z;", 1000) + "'><!ENTITY x '" +
                        Repeat("&y;", 1000) + "'><!ENTITY w '" + Repeat("&x;", 1000) + "'>]>";
    std::string parameter = "<!DOCTYPE r [<!ENTITY % p0 '<!--c-->'>";
    for (int level = 1; level <= 8; ++level) {
        parameter += "<!ENTITY % p" + std::to_string(level) + " '" +
                     Repeat("&#37;p" + std::to_string(level - 1) + ";", 10) + "'>";
    }
    struct Case {
        std::string name;
        std::string text;
        bool accepted;
    } cases[] = {
        {"ten million in an attribute", e4 + "]><r a='" + Repeat("&e4;", 100) + "'/>", true},
        {"one reference more in an attribute", e4 + "]><r a='" + Repeat("&e4;", 101) + "'/>", false},
        {"ten million from defaults",
         "<!DOCTYPE r [<!ATTLIST b v CDATA '" + std::string(1000, 'v') + "'>]><r>" + Repeat("<b/>", 10'000) + "</r>",
         true},
        {"one default more",
         "<!DOCTYPE r [<!ATTLIST b v CDATA '" + std::string(1000, 'v') + "'>]><r>" + Repeat("<b/>", 10'001) + "</r>",
         false},
        {"a billion empty references", empty + "<r>" + Repeat("&w;", 1000) + "</r>", true},
        {"a hundred million parameter entity references", parameter + "%p8;]><r/>", false},
        // what the parser's own check of an attribute's entities would find
        {"an undeclared entity behind an attribute's", "<!DOCTYPE r [<!ENTITY a '&nope;'>]><r v='&a;'/>", false},
        {"a markup behind an attribute's", "<!DOCTYPE r [<!ENTITY a '&b;'><!ENTITY b '<x/>'>]><r v='&a;'/>", false},
    };
    for (const auto& c : cases) EXPECT_EQ(XmlElementNode::Parse(c.text).has_value(), c.accepted) << c.name;
}

TEST(XmlParse, AttributeDefaultsOfTheInternalSubsetApply) {
    auto root = XmlElementNode::Parse(
        "<!DOCTYPE r [<!ATTLIST r unit CDATA 'pcs' id CDATA 'none'>"
        "<!ATTLIST k xml:space (default|preserve) 'preserve'>]><r id='7'><k> </k></r>");
    ASSERT_TRUE(root);
    // The attribute written in the document comes first, and the one supplied by its default
    // follows.
    ASSERT_EQ(root->Attributes().size(), 2u);
    EXPECT_EQ(root->Attributes()[0].value, "7");  // a given value wins over the default
    EXPECT_EQ(root->Attributes()[1].name, XmlName("unit"));
    EXPECT_EQ(root->Attributes()[1].value, "pcs");
    EXPECT_EQ(root->Value(), " ");  // the defaulted xml:space keeps the blank
}

TEST(XmlParse, LargeText) {
    std::string big(11'000'000, 'A');
    auto root = XmlElementNode::Parse("<s:Envelope xmlns:s='urn:s'><s:Body><Upload><Data>" + big +
                                      "</Data></Upload></s:Body></s:Envelope>");
    ASSERT_TRUE(root);
    EXPECT_EQ(root->Value().size(), big.size());
}

// Documents at and beyond the limits of depth, attributes and namespace
// declarations: accepted with the root's value, or refused.
TEST(XmlParse, Limits) {
    const std::string deepEntity = "<!DOCTYPE a [<!ENTITY d '" + Nested(200) + "'>]>";
    struct Case {
        std::string name;
        std::string text;
        std::optional<std::string> value;
    } cases[] = {
        {"256 levels", Nested(256, "x"), "x"},
        {"257 levels", Nested(257, "x"), std::nullopt},
        {"9,300 levels", Nested(9300), std::nullopt},
        {"levels in mixed content", Nested(300, "<b>t</b>t<!--c--><?p?>"), std::nullopt},
        {"an entity's levels used near the top", deepEntity + "<a>&d;</a>", ""},
        {"the same entity used deeper", deepEntity + "<a>&d;" + Nested(100, "&d;") + "</a>", std::nullopt},
        {"256 attributes", "<r xmlns='urn:r'" + Numbered(255, "aN=''") + ">x</r>", "x"},
        {"257 attributes", "<r xmlns='urn:r'" + Numbered(256, "aN=''") + "/>", std::nullopt},
        {"100,000 attributes", "<r" + Numbered(100'000, "aN=''") + "/>", std::nullopt},
        {"257 namespace declarations in scope",
         "<r" + Numbered(200, "xmlns:pN='urn:N'") + "><s" + Numbered(57, "xmlns:qN='urn:N'") + "/></r>", std::nullopt},
        {"257 attribute defaults", "<!DOCTYPE r [<!ATTLIST r" + Numbered(257, "dN CDATA 'v'") + ">]><r/>",
         std::nullopt},
        {"defaults and given attributes beyond the limit",
         "<!DOCTYPE r [<!ATTLIST r" + Numbered(200, "dN CDATA 'v'") + ">]><r" + Numbered(57, "aN=''") + "/>",
         std::nullopt},
        {"a tag written in an entity with character references",
         "<!DOCTYPE r [<!ENTITY t '&#60;b" + Numbered(257, "aN=\"\"") + "/>'>]><r>&t;</r>", std::nullopt},
    };
    for (const auto& c : cases) {
        auto root = XmlElementNode::Parse(c.text);
        ASSERT_EQ(root.has_value(), c.value.has_value()) << c.name;
        if (root) {
            EXPECT_EQ(root->Value(), *c.value) << c.name;
        }
    }
}

namespace {

// CPU time of the calling thread, in seconds.
double ThreadSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace

// Only start tags are counted against the attribute limit: a "<" and many
// "=" in a comment, a CDATA section, a processing instruction or the DTD are
// text. A tag after such markup is still counted before the parser reads it,
// however the markup tries to hide it: one with 100,000 attributes is refused
// about as fast as on its own, instead of after the parser's check of every
// pair of them.
TEST(XmlParse, AttributesAreCountedInStartTagsOnly) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers change what each step costs; the plain build compares the costs";
#endif
    const std::string code = "if (a<b) {" + Repeat(" x='1';", 300) + " }";
    for (const std::string& text : {
             "<r><![CDATA[" + code + "]]></r>",
             "<r><!-- " + code + " --></r>",
             "<r><?js " + code + " ?></r>",
             "<?js " + code + " ?><!-- " + code + " --><r/>",
             "<!DOCTYPE r [<!ENTITY c \"<![CDATA[" + code + "]]>\">]><r/>",
             "<!DOCTYPE r [<!ENTITY c \"<![CDATA[" + code + "]]>\">]><r>&c;</r>",
         }) {
        EXPECT_TRUE(XmlElementNode::Parse(text)) << text.substr(0, 60);
    }

    const std::string tag = "<t" + Numbered(100'000, "aN=''") + "/>";
    auto cost = [](const std::string& text) {
        double before = ThreadSeconds();
        EXPECT_FALSE(XmlElementNode::Parse(text)) << text.substr(0, 60);
        return ThreadSeconds() - before;
    };
    const double alone = cost("<r>" + tag + "</r>");
    struct Case {
        const char* name;
        std::string text;
    } hidden[] = {
        {"after CDATA", "<r><![CDATA[<]]>" + tag + "</r>"},
        {"after a comment", "<r><!-- <x --> " + tag + "</r>"},
        {"after a processing instruction", "<r><?p <x ?>" + tag + "</r>"},
        {"after a comment opener in an attribute value", "<r a=\"<!--\">" + tag + "--></r>"},
        {"after a comment opener in an entity value", "<!DOCTYPE r [<!ENTITY c \"<!--\">]><r>" + tag + "--></r>"},
        {"after a CDATA opener in a system literal", "<!DOCTYPE r SYSTEM \"<![CDATA[\"><r>" + tag + "]]></r>"},
        {"after the subset's end in a literal", "<!DOCTYPE r [<!ENTITY c \"]><!--\">]><r>" + tag + "--></r>"},
        {"after the subset's end in a comment", "<!DOCTYPE r [<!-- ]><!-- -->]><r>" + tag + "--></r>"},
        {"after the subset's end in a processing instruction", "<!DOCTYPE r [<?p ]><!-- ?>]><r>" + tag + "--></r>"},
        {"after a quote in a comment of the subset", "<!DOCTYPE r [<!-- ' -->]><r>" + tag + "<!-- ' --></r>"},
        {"after CDATA in an entity", "<!DOCTYPE r [<!ENTITY c \"<![CDATA[x]]>" + tag + "\">]><r>&c;</r>"},
    };
    for (const auto& c : hidden) {
        double spent = cost(c.text);
        EXPECT_LT(spent, 20 * alone + 0.05) << c.name << ": " << spent << " s against " << alone << " s";
    }
}

TEST(XmlParse, AmpersandsInAnEntityCostWhatTheirNumberCosts) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers change what each step costs; the plain build compares the costs";
#endif
    // Character references may write any number of "&" into an entity's text;
    // looking for the ";" after each of them took the square of their number.
    auto cost = [](int ampersands) {
        std::string text = "<!DOCTYPE r [<!ENTITY e '" + Repeat("&#38;", ampersands) + ";'>]><r>&e;</r>";
        double before = ThreadSeconds();
        EXPECT_FALSE(XmlElementNode::Parse(text));
        return ThreadSeconds() - before;
    };
    double few = cost(10'000);
    double many = cost(80'000);
    EXPECT_LT(many, 16 * few + 0.1) << many << " s against " << few << " s";
}

TEST(XmlParse, WalksOfAnyDepthDoNotRecurse) {
    // Built by hand, far deeper than any parse allows.
    constexpr int kLevels = 200'000;
    auto root = std::make_shared<XmlElementNode>(XmlName("urn:a", "a"));
    XmlElementNode* bottom = root.get();
    for (int i = 0; i < kLevels; ++i) {
        auto child = std::make_shared<XmlElementNode>(XmlName("urn:a", "a"));
        XmlElementNode* next = child.get();
        bottom->AddNode(XmlNode{XmlNode::Kind::Element, {}, {}, std::move(child)});
        bottom = next;
    }
    bottom->SetName(XmlName("urn:a", "end"));
    bottom->AddNode(XmlNode{XmlNode::Kind::Text, "x", {}, nullptr});
    XmlElementNode plain = XElementExtension::RemoveAllNamespaces(*root);
    EXPECT_EQ(plain.Value(), "x");
    EXPECT_TRUE(plain.FirstDescendant(XmlName("end")));
    EXPECT_EQ(root->Descendants(XmlName("urn:a", "a")).size(), static_cast<std::size_t>(kLevels - 1));
    root.reset();  // and both trees are taken apart
}

TEST(XmlParse, EntityBombsAreRefused) {
    std::string lol = "<!DOCTYPE lolz [<!ENTITY lol \"lol\">";
    // Ten references on each of nine levels turn the three letters into 3 x 10^9 characters. Level
    // 1 refers to "lol", which carries no number, hence the special case.
    for (int level = 1; level <= 9; ++level) {
        lol += "<!ENTITY lol" + std::to_string(level) + " \"" +
               Repeat(level == 1 ? "&lol;" : "&lol" + std::to_string(level - 1) + ";", 10) + "\">";
    }
    lol += "]>";
    EXPECT_FALSE(XmlElementNode::Parse(lol + "<lolz>&lol9;</lolz>"));
    // Expansion in an attribute value is limited in the same way as in element content.
    EXPECT_FALSE(XmlElementNode::Parse(lol + "<lolz a='&lol9;'/>"));
    // The two entities name each other, so expansion would never end.
    EXPECT_FALSE(XmlElementNode::Parse("<!DOCTYPE r [<!ENTITY a \"&b;\"><!ENTITY b \"&a;\">]><r>&a;</r>"));
}

TEST(XmlParse, NothingIsLoadedFromOutside) {
    // A file the parser must not open, watched for any open.
    Testing::ScratchFolder folder;
    std::string secret = folder.Write("secret.txt", "secret");
    int watch = inotify_init1(IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, secret.c_str(), IN_OPEN | IN_ACCESS), 0);

    // A loopback port that must see no connection.
    int port = 0;
    int server = Testing::ListenLoopback(port, 8, SOCK_NONBLOCK);
    std::string http = "http://127.0.0.1:" + std::to_string(port) + "/x";

    std::string body = "<s:Envelope xmlns:s='urn:s'><s:Body><Op><Id>4&ext;2</Id></Op></s:Body></s:Envelope>";
    for (const std::string& url : {"file://" + secret, secret, http}) {
        // A reference in content is left unexpanded; in an attribute value it is no XML.
        auto unexpanded = XmlElementNode::Parse("<!DOCTYPE s:Envelope [<!ENTITY ext SYSTEM '" + url + "'>]>" + body);
        ASSERT_TRUE(unexpanded);
        EXPECT_EQ(unexpanded->Value(), "42");
        EXPECT_FALSE(XmlElementNode::Parse("<!DOCTYPE r [<!ENTITY ext SYSTEM '" + url + "'>]><r a='&ext;'/>"));
        // An external DTD or parameter entity is simply not read.
        auto dtd = XmlElementNode::Parse("<!DOCTYPE r SYSTEM '" + url + "'><r>x</r>");
        ASSERT_TRUE(dtd);
        EXPECT_EQ(dtd->Value(), "x");
        // So is an entity only the unread DTD could declare.
        auto undeclared =
            XmlElementNode::Parse("<!DOCTYPE r [<!ENTITY % p SYSTEM '" + url + "'> %p;]><r>a&fromDtd;</r>");
        ASSERT_TRUE(undeclared);
        EXPECT_EQ(undeclared->Value(), "a");
        XmlElementNode::Parse("<r xmlns:xi='http://www.w3.org/2001/XInclude'><xi:include href='" + url + "'/></r>");
    }

    char events[4096];
    EXPECT_EQ(::read(watch, events, sizeof events), -1) << "the external file was opened";
    EXPECT_LT(::accept(server, nullptr, nullptr), 0) << "the parser connected to " << http;
    ::close(watch);
    ::close(server);
}

TEST(XElementExtension, RemoveAllNamespacesCopiesTheTree) {
    std::optional<XmlElementNode> parsed;
    ASSERT_TRUE(
        XElementExtension::TryParse("<p:a xmlns:p='urn:p' p:k='v'><b xmlns='urn:b'>t<!--c--></b></p:a>", parsed));
    XmlElementNode plain = XElementExtension::RemoveAllNamespaces(*parsed);
    EXPECT_EQ(plain.Name(), XmlName("a"));
    ASSERT_TRUE(plain.FirstElement());
    EXPECT_EQ(plain.FirstElement()->Name(), XmlName("b"));
    EXPECT_EQ(plain.FirstElement()->Nodes().size(), 2u);
    ASSERT_EQ(plain.Attributes().size(), 2u);
    EXPECT_EQ(plain.Attributes()[1].name, XmlName("urn:p", "k"));  // attributes as they were
    EXPECT_EQ(parsed->Name(), XmlName("urn:p", "a"));              // the input is unchanged
    EXPECT_EQ(parsed->FirstElement()->Name(), XmlName("urn:b", "b"));

    EXPECT_FALSE(XElementExtension::TryParse("<a>", parsed));
    EXPECT_FALSE(parsed);
}

TEST(WebServiceLookups, ApiName) {
    // The name is the local name of the first element inside the first descendant called Body.
    // Namespace and depth of Body do not matter, but its case does. Comments and text before the
    // element are skipped, and malformed or blank text gives no name.
    struct Case {
        std::string xml;
        std::optional<std::string> name;
    } cases[] = {
        {kSoap11, "GetOrder"},
        {"<env:Envelope xmlns:env='http://www.w3.org/2003/05/soap-envelope'><env:Body>"
         "<m:GetPrice xmlns:m='urn:shop'/></env:Body></env:Envelope>",
         "GetPrice"},
        {"<Envelope xmlns='urn:e'><Body><!-- note -->text<Op/></Body></Envelope>", "Op"},
        {"<E><Body><First/></Body><Body><Second/></Body></E>", "First"},
        {"<E><X><Body><Deep/></Body></X></E>", "Deep"},
        {"<Body><Op/></Body>", std::nullopt},  // the root is not its own descendant
        {"<E><body><Op/></body></E>", std::nullopt},
        {"<E><Body>only text</Body></E>", std::nullopt},
        {"<E><Body><Op></Body></E>", std::nullopt},
        {" \t\n", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(WebServiceModule::GetApiName(c.xml), c.name) << c.xml;
}

TEST(WebServiceLookups, PrimaryKey) {
    // The key is the value of the first matching descendant, nested elements included: 4, 2 and x
    // give "42x". Blanks around a value are kept, but text made only of blanks is dropped by the
    // parser unless xml:space preserves it. Elements are matched without their namespaces, so
    // "Key" finds p:Key while "{urn:p}Key" finds nothing.
    struct Case {
        std::string xml;
        std::string element;
        std::optional<std::string> key;
    } cases[] = {
        {kSoap11, "OrderId", "9"},  // the first in document order, header included
        {"<E><Body><Op><OrderId> 42 </OrderId></Op></Body></E>", "OrderId", " 42 "},
        {"<E><Body><Op><OrderId>  \n </OrderId></Op></Body></E>", "OrderId", ""},
        {"<!DOCTYPE E [<!ATTLIST OrderId xml:space (preserve) 'preserve'>]>"
         "<E><Body><Op><OrderId>  </OrderId></Op></Body></E>",
         "OrderId", "  "},
        {"<E><Body><Op><OrderId>4<b>2</b><![CDATA[x]]></OrderId></Op></Body></E>", "OrderId", "42x"},
        {"<E xmlns:p='urn:p'><p:Body><Op><p:Key>k</p:Key></Op></p:Body></E>", "Key", "k"},
        {"<E><Body><Op><Key>k</Key></Op></Body></E>", "{urn:p}Key", std::nullopt},
        {"<E><Body><Op/></Body></E>", "OrderId", std::nullopt},
        {"<Key>root</Key>", "Key", std::nullopt},
        {"not xml", "Bad name", std::nullopt},  // the text is read before the name
    };
    for (const auto& c : cases) EXPECT_EQ(WebServiceModule::GetPrimaryKey(c.xml, c.element), c.key) << c.xml;

    // None of these is a valid element name: empty, with a blank, a colon, a leading digit, a
    // faulty namespace part or invalid UTF-8. They throw because the text itself parses; with
    // unreadable text the answer is simply no key.
    for (const char* bad : {"", "Order Id", "p:Key", "1Key", "{urn:p}", "{}Key", "{urn:pKey", "Key\xFF"}) {
        EXPECT_THROW(WebServiceModule::GetPrimaryKey(kSoap11, bad), std::invalid_argument) << bad;
    }
}

TEST(WebServiceLookups, ReadPostBodyCharacterSets) {
    auto request = [](std::string body, HeaderList headers, bool hasBody = true) {
        IncomingRequest::Data d;
        d.method = "POST";
        d.target = "/s.asmx";
        d.host = "localhost";
        d.headers = std::move(headers);
        d.body = std::move(body);
        d.hasBody = hasBody;
        d.contentLength = static_cast<std::int64_t>(d.body.size());
        return IncomingRequest(std::move(d));
    };
    const std::string utf16le("<\0a\0\xE9\0/\0>\0", 10);
    const std::string utf16be("\0<\0a\0\xE9\0/\0>", 10);
    struct Case {
        std::string body;
        HeaderList headers;
        std::string text;
    } cases[] = {
        {"<a\xC3\xA9/>", {}, "<a\xC3\xA9/>"},
        {"\xEF\xBB\xBF<a/>", {}, "<a/>"},
        {"\xFF\xFE" + utf16le, {{"Content-Type", "text/xml; charset=iso-8859-1"}}, "<a\xC3\xA9/>"},  // the mark wins
        {"\xFE\xFF" + utf16be, {}, "<a\xC3\xA9/>"},
        {utf16le, {{"Content-Type", "text/xml; CharSet=\"UTF-16LE\""}}, "<a\xC3\xA9/>"},
        {utf16be, {{"Content-Type", "text/xml;charset=utf-16"}}, "<a\xC3\xA9/>"},
        {std::string("<\0\0\xD8"
                     "a\0",
                     6),
         {{"Content-Type", "text/xml; charset=utf-16le"}},
         "<\xEF\xBF\xBD"
         "a"},
        {"<a\xE9/>", {{"Content-Type", "text/xml; charset=ISO-8859-1"}}, "<a\xC3\xA9/>"},
        {"<a\xE9/>", {{"Content-Type", "text/xml; charset=no-such-set"}}, "<a\xEF\xBF\xBD/>"},
        {"<a\xE9/>",
         {{"User-Agent", "UP.Browser"},
          {"x-up-devcap-post-charset", "latin1"},
          {"Content-Type", "text/xml; charset=utf-8"}},
         "<a\xC3\xA9/>"},
        {"<a\xE9/>", {{"User-Agent", "up.Browser"}, {"x-up-devcap-post-charset", "latin1"}}, "<a\xEF\xBF\xBD/>"},
        {"<a\xE9/>",
         {{"User-Agent", "UP.Browser"},
          {"x-up-devcap-post-charset", "bogus"},
          {"Content-Type", "text/xml; charset=latin1"}},
         "<a\xC3\xA9/>"},
    };
    for (const auto& c : cases) EXPECT_EQ(WebServiceModule::ReadPostBody(request(c.body, c.headers)), c.text) << c.text;

    EXPECT_FALSE(WebServiceModule::ReadPostBody(request("", {}, false)));
    EXPECT_EQ(WebServiceModule::ReadPostBody(request("", {})), "");

    // A UTF-16 body parses like its UTF-8 form, whatever its declaration names.
    std::string soap = kSoap11, wide = "\xFF\xFE";
    soap.replace(soap.find("utf-8"), 5, "utf-16");
    for (char c : soap) wide += std::string{c, '\0'};
    auto text = WebServiceModule::ReadPostBody(request(wide, {{"Content-Type", "text/xml; charset=utf-8"}}));
    ASSERT_TRUE(text);
    EXPECT_EQ(WebServiceModule::GetApiName(*text), "GetOrder");
}
