// SOAP calls to ".asmx" paths answered from reply files.
#include <gtest/gtest.h>

#include "Simulator.h"

using namespace Testing;

namespace {

// The operation becomes the element name inside the SOAP Body, and inner goes in unescaped, so
// callers can pass markup, nested elements or entity references. The XML declaration at the front
// is exactly 38 characters long; the external entity case cuts it off with substr(38) to put a
// DOCTYPE first, so changing the declaration means changing that number too.
std::string Envelope(const std::string& operation, const std::string& inner = "") {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
           "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body>"
           "<" +
           operation + " xmlns=\"http://example.org/sales\">" + inner + "</" + operation +
           "></soap:Body></soap:Envelope>";
}

SimulatorOptions ServiceFiles() {
    return {.files = {
                {"asmx.key", "' operation = key element\nGetOrder = OrderId\nBroken = Order Id\n"},
                {"Sales/Orders/GetOrder.xml", "<plain/>"},
                {"Sales/Orders/GetOrder/42.xml", "\xEF\xBB\xBF<keyed/>"},
                {"Sales/Orders/GetOrder/ 42 .soap", "<blanks/>"},
                {"Sales/Orders/GetOrder/sub/7.txt", "<nested/>"},
                {"Sales/Orders/GetOrder/_error.soap", "<error/>"},
                {"Sales/Orders/Ping.txt", "<pong/>"},
                {"Sales/Orders/Folder.xml/inside.xml", "<no/>"},
                {"Sales/Orders/Folder.soap", "<folder/>"},
                {"Sales/Orders/Broken.xml", "<broken/>"},
                {"Sales/Orders/Lone.xml", "<lone/>"},
                {"Empty/keep.txt", ""},
            }};
}

}  // namespace

// Key 42 finds GetOrder/42.xml. Key 7 has no file, so _error.soap answers, even though
// GetOrder.xml exists; that plain file serves only a key that is absent or blank. Blanks around a
// key that has text are kept, so " 42 " picks a different file than "42". Text of nested elements
// is joined, which makes 4<x>2</x> read as 42.
TEST(WebService, RepliesByOperationAndKey) {
    Simulator sim(ServiceFiles());
    // The 404 texts tell two failures apart: a missing service folder is named alone (Sales/Nope),
    // while an existing folder without a reply is named with the operation (Empty/Ping). For
    // "/.asmx" the name is empty, hence the two blanks in a row in the expected text.
    struct Case {
        std::string path;
        std::string body;
        long status;
        std::string answer;
    } cases[] = {
        {"/Sales/Orders.asmx", Envelope("GetOrder", "<OrderId>42</OrderId>"), 200, "<keyed/>\n"},
        {"/Sales/Orders.ASMX", Envelope("GetOrder", "<OrderId>4<x>2</x></OrderId>"), 200, "<keyed/>\n"},
        {"/Sales/Orders.asmx", Envelope("GetOrder", "<OrderId> 42 </OrderId>"), 200, "<blanks/>\n"},
        {"/Sales/Orders.asmx", Envelope("GetOrder", "<OrderId>sub/7</OrderId>"), 200, "<nested/>\n"},
        {"/Sales/Orders.asmx", Envelope("GetOrder", "<OrderId>7</OrderId>"), 200, "<error/>\n"},
        {"/Sales/Orders.asmx", Envelope("GetOrder", "<OrderId>  </OrderId>"), 200, "<plain/>\n"},
        {"/Sales/Orders.asmx", Envelope("GetOrder"), 200, "<plain/>\n"},
        {"/Sales/Orders.asmx", Envelope("Ping"), 200, "<pong/>\n"},
        {"/Sales/Orders.asmx", Envelope("Folder"), 200, "<folder/>\n"},  // a folder is no reply file
        {"/Sales/Orders.asmx", Envelope("Missing"), 404, "404 NotFound - Sales/Orders/Missing is not found.\n"},
        {"/Sales/Nope.asmx", Envelope("Ping"), 404, "404 NotFound - Sales/Nope is not found.\n"},
        {"/.asmx", Envelope("Ping"), 404, "404 NotFound -  is not found.\n"},
        {"/Empty.asmx", Envelope("Ping"), 404, "404 NotFound - Empty/Ping is not found.\n"},
    };
    for (const auto& c : cases) {
        auto r = sim.Post(c.path, c.body, "text/xml; charset=utf-8");
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(r.body, c.answer) << c.body;
        // Replies from .soap and .txt files must carry text/xml as well, so the type does not
        // follow the file's extension.
        if (c.status == 200) {
            EXPECT_EQ(r.ContentType(), "text/xml");
        }
    }
    // The path is logged with the letter case of the request. The 8 characters are those of
    // <keyed/> alone: neither the file's byte-order mark nor the line feed at the end of the
    // answer counts.
    EXPECT_TRUE(sim.WaitForLog("WebServiceModule POST /Sales/Orders.ASMX returns 200(OK), 8 chars of text/xml."));
}

TEST(WebService, KeyedOperationWithoutAnyReply) {
    // The file keep.txt makes the service folder exist, so the search gets as far as the operation
    // and then finds no keyed file, no _error file and no plain reply.
    Simulator sim({.files = {{"asmx.key", "GetOrder=OrderId"}, {"Sales/Orders/keep.txt", ""}}});
    auto r = sim.Post("/Sales/Orders.asmx", Envelope("GetOrder", "<OrderId>42</OrderId>"), "text/xml",
                      {.headers = {{"Accept", "application/json"}}});
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.ContentType(), "application/json");
    // The Accept header turns the error into JSON, so the message is looked for inside the body
    // instead of being compared whole. It names the operation, not the key 42.
    EXPECT_NE(r.body.find("Sales/Orders/GetOrder is not found."), std::string::npos) << r.body;
}

// The method does not matter as long as a usable envelope comes with it: GET and PUT with a body
// are answered like POST. A missing, empty or blank body, unclosed XML, a root other than Envelope
// and a Body holding just text all end in the same 400.
TEST(WebService, MethodsAndInvalidBodies) {
    Simulator sim(ServiceFiles());
    const std::string invalid = "400 BadRequest - Post content is invalid or missing.\n";
    struct Case {
        std::string method;
        // nullopt stands for a request without a body, which is a different case from an empty
        // string.
        std::optional<std::string> body;
        long status;
        std::string answer;
    } cases[] = {
        {"GET", Envelope("Ping"), 200, "<pong/>\n"},
        {"PUT", Envelope("Ping"), 200, "<pong/>\n"},
        {"DELETE", std::nullopt, 400, invalid},
        {"POST", std::nullopt, 400, invalid},
        {"POST", std::string(""), 400, invalid},
        {"POST", std::string(" \r\n"), 400, invalid},
        {"POST", std::string("<Envelope><Body>"), 400, invalid},
        {"POST", std::string("<Body><Ping/></Body>"), 400, invalid},
        {"POST", std::string("<Envelope><body><Ping/></body></Envelope>"), 400, invalid},
        {"POST", std::string("<Envelope><Body>text</Body></Envelope>"), 400, invalid},
    };
    for (const auto& c : cases) {
        auto r = sim.Request(c.method, "/Sales/Orders.asmx", {.body = c.body});
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.body.value_or("(none)");
        EXPECT_EQ(r.body, c.answer) << c.method << " " << c.body.value_or("(none)");
    }

    // A UTF-16 body with its byte-order mark reads like its UTF-8 form.
    std::string wide = "\xFF\xFE";
    // Each ASCII character becomes two bytes, low byte first, to match the FF FE mark: "P" turns
    // into 50 00. The declaration and the charset still say utf-8, so the mark has to win over
    // both.
    for (char ch : Envelope("Ping")) wide += std::string{ch, '\0'};
    auto r = sim.Post("/Sales/Orders.asmx", wide, "text/xml; charset=utf-8");
    EXPECT_EQ(r.body, "<pong/>\n");

    // A key element name that is no XML name fails the request.
    r = sim.Post("/Sales/Orders.asmx", Envelope("Broken"), "text/xml");
    // The key file gives Broken the element name "Order Id", with a blank in it. The request fails
    // although Broken.xml exists and no key was sent, and the message quotes the name so that the
    // faulty line can be found.
    EXPECT_EQ(r.status, 500);
    EXPECT_NE(r.body.find("Order Id"), std::string::npos) << r.body;
}

// %2E%2E decodes to "..", so the first two paths climb above the root. Keys are held to their
// operation's folder: "sub/../../Ping" starting in Sales/Orders/GetOrder resolves to
// Sales/Orders/Ping, which has a reply file, and is still refused with 400.
TEST(WebService, PathsLeavingTheWorkingDirectory) {
    Simulator sim(ServiceFiles());
    struct Case {
        std::string path;
        std::string key;
    } cases[] = {
        {"/%2E%2E/Sales/Orders.asmx", "42"},
        {"/Sales/%2E%2E/%2E%2E/Orders.asmx", "42"},
        {"/Sales/Orders.asmx", "../../Sales/Orders/Lone"},
        {"/Sales/Orders.asmx", "sub/../../Ping"},
        {"/Sales/Orders.asmx", "/etc/hostname"},
    };
    for (const auto& c : cases) {
        auto r = sim.Post(c.path, Envelope("GetOrder", "<OrderId>" + c.key + "</OrderId>"), "text/xml");
        EXPECT_EQ(r.status, 400) << c.path << " " << c.key;
        EXPECT_NE(r.body.find("outside the working directory"), std::string::npos) << r.body;
    }
    // Checked over the whole log, so that no case can have been served along the way.
    EXPECT_TRUE(sim.LogLines("returns 200").empty());
}

// The module takes a path only when it ends in ".asmx", in any letter case. A slash or more text
// after it, or a missing dot, leaves the request unanswered, and with no other module listed the
// result is 406. There is no asmx.key here either, so Ping shows that the key file is optional.
TEST(WebService, OtherPathsPassOn) {
    Simulator sim({.files = {{"simulator.key", "MODULES=asmx"}, {"Sales/Orders/Ping.xml", "<pong/>"}}});
    for (std::string path : {"/Sales/Orders.asmx/", "/Sales/Orders.asmx.bak", "/Sales/Ordersasmx", "/asmx"}) {
        auto r = sim.Post(path, Envelope("Ping"), "text/xml");
        EXPECT_EQ(r.status, 406) << path;
    }
    EXPECT_EQ(sim.Post("/Sales/Orders.aSmX", Envelope("Ping"), "text/xml").body, "<pong/>\n");
}

TEST(WebService, HostileBodiesAreAnsweredAndServingGoesOn) {
    Simulator sim(ServiceFiles());
    auto repeat = [](const std::string& s, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += s;
        return out;
    };
    std::string attributes;
    // The names run from a0 to a99999 and are all different, because a repeated attribute is
    // malformed XML and would be refused for that reason instead of for the number.
    for (int i = 0; i < 100'000; ++i) attributes += " a" + std::to_string(i) + "=''";
    const std::string invalid = "400 BadRequest - Post content is invalid or missing.\n";
    // In the case over 64 MiB the data alone is 64 << 20 = 67,108,864 bytes, so the envelope
    // around it pushes the body past the limit. The 48 MiB case shows that large bodies below it
    // are still answered.
    struct Case {
        std::string name;
        std::string body;
        std::string answer;
    } cases[] = {
        {"9,300 levels", repeat("<a>", 9300) + repeat("</a>", 9300), invalid},
        {"9,300 levels inside the operation", Envelope("Ping", repeat("<a>", 9300) + repeat("</a>", 9300)), invalid},
        {"100,000 attributes", Envelope("Ping", "<x" + attributes + "/>"), invalid},
        {"an undeclared prefix on the operation",
         "<soap:Envelope xmlns:soap='http://schemas.xmlsoap.org/soap/envelope/'><soap:Body><m:Ping/>"
         "</soap:Body></soap:Envelope>",
         invalid},
        {"a NUL after the envelope", Envelope("Ping") + std::string(1, '\0'), invalid},
        // Parsing takes about four times the text again: 1 GiB bodies could
        // exhaust the memory.
        {"a body over 64 MiB", Envelope("Ping", "<Data>" + std::string(64 << 20, 'A') + "</Data>"), invalid},
        {"a body of 48 MiB", Envelope("Ping", "<Data>" + std::string(48 << 20, 'A') + "</Data>"), "<pong/>\n"},
        // An external entity is never loaded and adds nothing: the key reads 42.
        {"an external entity in the key",
         "<!DOCTYPE soap:Envelope [<!ENTITY ext SYSTEM 'file:///etc/hostname'>]>" +
             Envelope("GetOrder", "<OrderId>4&ext;2</OrderId>").substr(38),
         "<keyed/>\n"},
    };
    for (const auto& c : cases) {
        auto r = sim.Post("/Sales/Orders.asmx", c.body, "text/xml; charset=utf-8");
        EXPECT_EQ(r.body, c.answer) << c.name;
        // A plain Ping after each case proves that the same simulator still serves; a crash or a
        // stuck request would show up under the name of the case that caused it.
        EXPECT_EQ(sim.Post("/Sales/Orders.asmx", Envelope("Ping"), "text/xml").body, "<pong/>\n") << c.name;
    }
    EXPECT_TRUE(sim.Running());
}
