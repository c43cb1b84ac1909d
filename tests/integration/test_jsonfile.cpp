// The JSON file module through the real program: files named after the path,
// query rewriting, POST selection, the default files and the confinement rule.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "Simulator.h"

using namespace Testing;

namespace {

// The proxy after the JSON module, with no prefixes, takes nothing but lets
// PUT, PATCH and DELETE through the method test.
const std::string kOnlyJson = "MODULES=json, proxy\n";
const std::string kNoModule = "406 NotAcceptable - No module can handle this request.\n";

std::string NotFound(const std::string& message) { return "{ \"status\": 404, \"message\": \"" + message + "\" }\n"; }

// Every file of the examples folder, by its relative name.
std::map<std::string, std::string> ExampleFiles() {
    std::map<std::string, std::string> files;
    std::filesystem::path root = std::filesystem::path(TARNWICK_SOURCE_DIR) / "examples";
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        files[std::filesystem::relative(entry.path(), root).string()] = text.str();
    }
    return files;
}

}  // namespace

TEST(JsonFile, ExamplesShowEachRoad) {
    auto files = ExampleFiles();
    Simulator sim({.files = files});
    EXPECT_EQ(sim.Get("/").body, files["home.json"] + "\n");
    EXPECT_EQ(sim.Get("/users").body, files["users.json"] + "\n");
    EXPECT_EQ(sim.Get("/users?id=2").body, files["users/_2.json"] + "\n");
    EXPECT_EQ(sim.Get("/hello").body, files["hello.txt"] + "\n");
    EXPECT_EQ(sim.Post("/orders", R"({"type":"vip"})", "application/json").body, files["orders/vip.json"] + "\n");
    EXPECT_EQ(sim.Post("/orders", R"({"type":"gold"})", "application/json").body, files["orders/_error.json"] + "\n");
}

TEST(JsonFile, FilesNamedAfterThePath) {
    Simulator sim({.files = {{"simulator.key", kOnlyJson},
                             {"users.json", "[\"json\"]"},
                             {"users.txt", "txt"},
                             {"notes.txt", "\xEF\xBB\xBFplain \xF0\x9F\x98\x80"},
                             {"box.json/inner.json", "{}"},
                             {"box.txt", "box text"},
                             {"empty.json/x", ""},
                             {"orders/.json", "slash"}}});
    struct Case {
        std::string method;
        std::string path;
        long status;
        std::string body;
    } cases[] = {
        {"GET", "/users", 200, "[\"json\"]\n"},  // .json before .txt
        {"GET", "//users", 200, "[\"json\"]\n"},
        {"GET", "/notes", 200, "plain \xF0\x9F\x98\x80\n"},  // .txt, BOM dropped
        {"GET", "/box", 200, "box text\n"},                  // a folder box.json does not count
        {"GET", "/empty", 404, NotFound("empty is not found.")},
        {"GET", "/orders/", 200, "slash\n"},  // the trailing slash stays: orders/.json
        {"GET", "/orders", 404, NotFound("orders is not found.")},
        {"get", "/nothing%20here", 404, NotFound("nothing here is not found.")},
        {"PUT", "/users", 200, "[\"json\"]\n"},
        {"DELETE", "/notes", 200, "plain \xF0\x9F\x98\x80\n"},
        {"POST", "/users", 200, "[\"json\"]\n"},
        // Without a file these are passed on; the proxy, with no prefixes, passes them too.
        {"PUT", "/missing", 406, kNoModule},
        {"PATCH", "/missing", 406, kNoModule},
        {"POST", "/missing", 406, kNoModule},
    };
    for (const auto& c : cases) {
        // The 404 envelope is JSON whatever the Accept header asks for.
        Headers accept = {{"Accept", c.status == 406 ? "text/plain" : "text/html"}};
        auto r = sim.Request(c.method, c.path, {.headers = accept, .body = std::string("{}")});
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
        EXPECT_EQ(r.body, c.body) << c.method << " " << c.path;
        if (c.status != 406) {
            EXPECT_EQ(r.ContentType(), "application/json") << c.path;
        }
    }
    EXPECT_TRUE(sim.WaitForLog("JsonFileModule GET /notes returns 200(OK), 8 chars of application/json."));
    EXPECT_TRUE(sim.WaitForLog("JsonFileModule GET /empty returns 404(NotFound), 51 chars of application/json."));
}

TEST(JsonFile, QueryValuesAddSegments) {
    Simulator sim({.files = {{"simulator.key", kOnlyJson},
                             {"query.key", "id\ntype\n"},
                             {"users.json", "all"},
                             {"users/_5.json", "five"},
                             {"users/_5,7.json", "five and seven"},
                             {"users/_5/_a.json", "five a"},
                             {"_5.json", "root five"}}});
    struct Case {
        std::string target;
        std::string body;
    } cases[] = {
        {"/users?id=5", "five\n"},
        {"/users/?id=5", "five\n"},   // trailing slashes of the path go
        {"/users?id=/5/", "five\n"},  // and the value's slashes at both ends
        {"/users?id=%2F%2F5", "five\n"},
        {"/users?id=5&id=7", "five and seven\n"},  // a repeated name joins its values
        {"/users?ID=5", "all\n"},                  // names are listed with their case
        {"/users?ID=5&id=7", "all\n"},             // one parameter, spelled ID
        {"/users?id", "all\n"},                    // no "=": no name
        {"/users?other=1&id=5&", "five\n"},
        {"/users?id=5&type=a", "five a\n"},
        {"/users?type=a&id=5", NotFound("users/_a/_5 is not found.")},
        {"/?id=5", "root five\n"},
    };
    for (const auto& c : cases) {
        auto r = sim.Get(c.target);
        EXPECT_EQ(r.body, c.body) << c.target;
    }
}

TEST(JsonFile, PostChoosesFileByProperty) {
    Simulator sim({.files = {{"simulator.key", kOnlyJson},
                             {"json.key", "' path = property\norders = type\n/plain/ = type\nbad = type(\n"},
                             {"orders.json", "orders file"},
                             {"orders/vip.json", "vip"},
                             {"orders/vip.txt", "vip text"},
                             {"orders/_error.txt", "error file"}}});
    struct Case {
        std::string method;
        std::string path;
        std::string body;
        long status;
        std::string answer;
    } cases[] = {
        {"POST", "/orders", R"({"id":1,"type":"vip"})", 200, "vip\n"},
        {"POST", "/orders", R"({"type":"/vip"})", 200, "vip\n"},
        {"post", "/orders", R"({"type":"gold"})", 200, "error file\n"},           // the fallback answers 200
        {"POST", "/orders", R"({"type":1,"kind":"vip"})", 200, "orders file\n"},  // no string value: the path's file
        {"GET", "/orders", R"({"type":"vip"})", 200, "orders file\n"},
        {"POST", "/orders/", R"({"type":"vip"})", 406, kNoModule},
        {"POST", "/plain", R"({"type":"x"})", 404, NotFound("plain is not found.")},
        {"POST", "/plain", R"({"other":"x"})", 406, kNoModule},
        {"POST", "/plain", "", 406, kNoModule},  // no body
    };
    for (const auto& c : cases) {
        auto r = sim.Request(c.method, c.path, {.headers = {{"Content-Type", "application/json"}}, .body = c.body});
        EXPECT_EQ(r.status, c.status) << c.path << " " << c.body;
        EXPECT_EQ(r.body, c.answer) << c.path << " " << c.body;
    }
    // A property name that is no valid pattern fails every POST with a body.
    auto bad = sim.Post("/bad", R"({"type":"x"})", "application/json");
    EXPECT_EQ(bad.status, 500);
    EXPECT_NE(bad.body.find("pattern"), std::string::npos) << bad.body;
}

TEST(JsonFile, RootAnsweredFromDefaultFiles) {
    Simulator sim({.files = {{"simulator.key", kOnlyJson}, {"home/x", ""}}});
    for (std::string method : {"GET", "POST", "PUT"}) {
        auto r = sim.Request(method, "/", {.headers = {{"Accept", "text/xml"}}});
        EXPECT_EQ(r.status, 404) << method;
        EXPECT_EQ(r.body, NotFound("default is not found.")) << method;
    }
    // Data files take effect at once; the first default name that is a file wins.
    struct Step {
        std::string file;
        std::string answer;
    } steps[] = {{"home.txt", "home text\n"}, {"home.json", "home json\n"}, {"default", "default\n"}};
    for (const auto& s : steps) {
        sim.Files().Write(s.file, s.answer.substr(0, s.answer.size() - 1));
        auto r = sim.Get("/");
        EXPECT_EQ(r.status, 200) << s.file;
        EXPECT_EQ(r.body, s.answer) << s.file;
        EXPECT_EQ(r.ContentType(), "application/json");
    }
    EXPECT_EQ(sim.Get("/%20").body, "default\n");  // a blank path is the root too
}

TEST(JsonFile, NamesLeavingTheWorkingDirectoryAreRefused) {
    Simulator sim({.files = {{"simulator.key", kOnlyJson},
                             {"query.key", "id\n"},
                             {"json.key", "orders = type\n"},
                             {"users.json", "users"},
                             {"a/users.json", "a users"},
                             {"secret", "secret"},
                             {"orders/_error.json", "error"}}});
    struct Case {
        std::string method;
        std::string target;
        std::string body;
    } cases[] = {
        {"GET", "/a/%2E%2E/users", ""},
        {"GET", "/a/..", ""},  // a last ".." segment, though its ending would hide it
        {"GET", "/..%2Fusers", ""},
        {"PUT", "/a/%2e%2e/users", ""},
        {"GET", "/a?id=5/../../users", ""},
        {"GET", "/a?id=x/../../users", ""},
        {"POST", "/orders", R"({"type":"../users"})"},
        {"POST", "/orders", R"({"type":"x/.."})"},
    };
    for (const auto& c : cases) {
        auto r = sim.Request(c.method, c.target, {.headers = {{"Accept", "text/html"}}, .body = c.body});
        EXPECT_EQ(r.status, 400) << c.target << " " << c.body;
        EXPECT_EQ(r.ContentType(), "application/json") << c.target;
        EXPECT_EQ(r.body.rfind("{ \"status\": 400, \"message\": \"", 0), 0u) << r.body;
    }
    // A NUL byte would cut the name short and reach the file "secret".
    EXPECT_EQ(sim.Get("/secret%00").status, 404);
    EXPECT_EQ(sim.Get("/a?id=.").status, 404);  // "_." is an ordinary name
}

TEST(JsonFile, PassedOnBodyReachesThePostFileModuleWhole) {
    Simulator sim({.files = {{"json.key", "orders = type\n"}}});
    const std::string body = "{\"kind\":\"vip\",\"note\":\"caf\xC3\xA9\"}";  // read here, no "type"
    auto r = sim.Post("/orders", body, "application/json");
    EXPECT_EQ(r.status, 200) << r.body;
    ASSERT_TRUE(sim.Files().Exists("orders.post.json"));
    EXPECT_EQ(sim.Files().Read("orders.post.json"), body);
}
