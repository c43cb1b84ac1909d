// Collections of numbered object files under the rest.key roots.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include "Simulator.h"

using namespace Testing;
namespace fs = std::filesystem;

namespace {

// The tests that compare a complete answer send this Accept header, because Message and List spell
// out the JSON form only.
const HttpOptions kJson = {.headers = {{"Accept", "application/json"}}};

// The exact text of a JSON envelope with its blanks and final line end, so that whole bodies can
// be compared. Message(404, "x") gives { "status": 404, "message": "x" }. Nothing is escaped, so
// message must not contain quotes or backslashes.
std::string Message(int status, const std::string& message) {
    return "{ \"status\": " + std::to_string(status) + ", \"message\": \"" + message + "\" }\n";
}

// List({"1", "2"}) gives { "status": 200, "list": ["1", "2"] }, and an empty vector gives "list":
// []. The numbers are strings in the answer, which is why the items are passed as text.
std::string List(const std::vector<std::string>& items) {
    std::string out = "{ \"status\": 200, \"list\": [";
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", \"" : "\"") + items[i] + "\"";
    return out + "] }\n";
}

// The options start as a copy of kJson, so the Accept header stays and the answer keeps the form
// that Message builds.
HttpOptions WithBody(const std::string& body, const std::string& contentType) {
    HttpOptions options = kJson;
    options.body = body;
    options.headers.emplace_back("Content-Type", contentType);  // "" sends none
    return options;
}

// The module named in the answer line of a request, "" when none was logged.
std::string AnsweredBy(const Simulator& sim, const std::string& method, const std::string& path) {
    // "returns" directly after the path ties the search to one exact path: /api/users does not
    // find the line of /api/users/1.
    std::string tail = " " + method + " " + path + " returns ";
    if (!sim.WaitForLog(tail)) return "";
    for (const auto& line : sim.LogLines(tail)) {
        std::smatch m;
        // The word before the method is the module: in "RestfulModule GET /api/users/1 returns
        // 200(OK)" it is RestfulModule. The method goes into the pattern as it is, so it must not
        // contain characters with a meaning in regular expressions.
        if (std::regex_search(line, m, std::regex(R"((\w+) )" + method + " "))) return m[1];
    }
    return "";
}

// Lists just the folder itself, with "/" behind directories, and does not go into them. Compared
// with an expected set it also finds files that should not be there. A missing folder makes
// directory_iterator throw and the test fail.
std::set<std::string> FilesIn(const Simulator& sim, const std::string& folder) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(fs::path(sim.Dir()) / folder)) {
        names.insert(e.path().filename().string() + (e.is_directory() ? "/" : ""));
    }
    return names;
}

}  // namespace

TEST(Rest, RootMatchIgnoresCaseButFoldersKeepIt) {
    // U+017F matches "s" ignoring case but is longer in UTF-8: the object path
    // starts after as many characters as the root has, not as many bytes.
    Simulator sim({.files = {{"rest.key",
                              "' collections\napi/users\n\xC5\xBF"
                              "et\n"},
                             {"api/users/7.json", "seven"},
                             {"set/7.json", "set seven"}}});
    // The root has three characters in four bytes, and the request spells it in three bytes.
    // Cutting by bytes would take one character too many from the path. The folder read is set, as
    // the request wrote it.
    EXPECT_EQ(sim.Get("/set/7").body, "set seven\n");
    // The root was listed without a "/" at its end; the request with one matches all the same.
    EXPECT_EQ(sim.Get("/api/users/", kJson).body, List({"7"}));
    // Matched ignoring case, but looked up in the folder API/Users, named as written.
    auto r = sim.Get("/API/Users/7", kJson);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, Message(404, "RestfulModule: API/Users/7 not exist."));
    EXPECT_EQ(sim.Post("/API/Users/", "{}", "application/json", kJson).body,
              Message(200, "RestfulModule: Create object index 1 under API/Users/."));
    // The creation made a second folder beside api/users. This test therefore needs a file system
    // that tells upper from lower case.
    EXPECT_TRUE(sim.Files().Exists("API/Users/1.json"));

    // The root itself without its "/", and a longer name, are not collections.
    sim.Get("/api/users");
    sim.Get("/api/usersX/1");
    EXPECT_NE(AnsweredBy(sim, "GET", "/api/users"), "RestfulModule");
    EXPECT_NE(AnsweredBy(sim, "GET", "/api/usersX/1"), "RestfulModule");
    // Only the four methods are taken.
    sim.Request("PATCH", "/api/users/7", WithBody("{}", "application/json"));
    EXPECT_NE(AnsweredBy(sim, "PATCH", "/api/users/7"), "RestfulModule");
    // A PATCH taken for an update would have replaced this text.
    EXPECT_EQ(sim.Files().Read("api/users/7.json"), "seven");
    // Lower-case methods are the same methods.
    EXPECT_EQ(sim.Request("get", "/api/users/7").body, "seven\n");
}

// The same request runs against the same two roots in both orders. With api/ first, api/users/ is
// an ordinary sub-folder and is deleted whole. With api/users/ first, the path names the root
// itself and is refused.
TEST(Rest, FirstListedRootWins) {
    for (bool broadFirst : {true, false}) {
        std::string key = broadFirst ? "api/\napi/users/\n" : "api/users/\napi/\n";
        Simulator sim({.files = {{"rest.key", key}, {"api/users/1.json", "{}"}, {"api/users/sub/2.txt", "x"}}});
        auto r = sim.Request("DELETE", "/api/users/", kJson);
        if (broadFirst) {
            EXPECT_EQ(r.body, Message(200, "RestfulModule: api/users/ deleted."));
            EXPECT_FALSE(sim.Files().Exists("api/users"));
            // Only the folder named in the request goes; the root above it stays, although it is
            // empty now.
            EXPECT_TRUE(sim.Files().Exists("api"));
        } else {
            EXPECT_EQ(r.status, 400);
            EXPECT_EQ(r.body, Message(400, "RestfulModule: Cannot delete root."));
            EXPECT_TRUE(sim.Files().Exists("api/users/1.json"));
        }
    }
}

// The steps build on each other: the numbers that the first creations give are read, updated and
// deleted further down, so they cannot be reordered.
TEST(Rest, CreateListReadUpdateDeleteRound) {
    Simulator sim({.files = {{"rest.key", "api/users/"}}});
    // The collection folder is made on the first creation, sub-collections too.
    EXPECT_EQ(sim.Post("/api/users/", "{\"name\":\"a\"}", "application/json", kJson).body,
              Message(200, "RestfulModule: Create object index 1 under api/users/."));
    EXPECT_EQ(sim.Post("/api/users/", "{\"name\":\"b\"}", "application/json", kJson).body,
              Message(200, "RestfulModule: Create object index 2 under api/users/."));
    EXPECT_EQ(sim.Post("/api/users/sub", "x", "text/plain", kJson).body,
              Message(200, "RestfulModule: Create object index 1 under api/users/sub."));
    EXPECT_EQ(sim.Post("/api/users/12/sub/", "y", "text/plain", kJson).body,
              Message(200, "RestfulModule: Create object index 1 under api/users/12/sub/."));
    // Only the last segment of a path is looked at for an object number, so 12 in
    // /api/users/12/sub/ is simply a folder on the way.
    EXPECT_EQ(FilesIn(sim, "api/users"), (std::set<std::string>{"1.json", "2.json", "sub/", "12/"}));
    EXPECT_EQ(sim.Files().Read("api/users/12/sub/1.txt"), "y");

    // The folders sub and 12 are not listed. They do not count for numbering either: otherwise the
    // last creation of this test would get 13 and not 2.
    EXPECT_EQ(sim.Get("/api/users/", kJson).body, List({"1", "2"}));
    auto read = sim.Get("/api/users/2", kJson);
    EXPECT_EQ(read.status, 200);
    // The object is served as text/plain although it was stored from application/json and JSON was
    // asked for. Accept governs the envelopes of the module, not the stored text, which gets just
    // a line end added.
    EXPECT_EQ(read.ContentType(), "text/plain");
    EXPECT_EQ(read.body, "{\"name\":\"b\"}\n");

    EXPECT_EQ(sim.Request("PUT", "/api/users/2", WithBody("{\"name\":\"c\"}", "application/json")).body,
              Message(200, "RestfulModule: api/users/2 updated."));
    EXPECT_EQ(sim.Get("/api/users/2").body, "{\"name\":\"c\"}\n");

    EXPECT_EQ(sim.Request("DELETE", "/api/users/2", kJson).body, Message(200, "RestfulModule: api/users/2 deleted."));
    EXPECT_EQ(sim.Get("/api/users/2", kJson).body, Message(404, "RestfulModule: api/users/2 not exist."));
    EXPECT_EQ(sim.Get("/api/users/", kJson).body, List({"1"}));
    // Numbers go on from the largest one left.
    EXPECT_EQ(sim.Post("/api/users/", "", "text/plain", kJson).body,
              Message(200, "RestfulModule: Create object index 2 under api/users/."));
    ASSERT_TRUE(sim.WaitForLog("RestfulModule POST /api/users/ returns 200(OK), "));
}

// None of these requests may change anything. Those that make no sense for their path get 400,
// those whose object or folder is missing get 404, and the message repeats the path as it was
// written, with its final "/" if there was one.
TEST(Rest, RefusalsAndMissingObjects) {
    Simulator sim({.files = {{"rest.key", "api/users"}, {"api/users/5.json", "{}"}}});
    struct Case {
        const char* method;
        const char* path;
        int status;
        std::string message;
    };
    // What counts is whether the last segment is a number. POST refuses one, even with a "/"
    // behind it as in sub/12/; PUT requires one; GET and DELETE take both. 5.json is no number, so
    // it is looked up as a collection and not found although that file exists. In "//%20%09/" the
    // segments are empty or hold just a blank and a tab, which leaves the root.
    const std::vector<Case> cases = {
        {"POST", "/api/users/12", 400,
         "RestfulModule: Cannot create object under an index, please remove index number."},
        {"POST", "/api/users/sub/12/", 400,
         "RestfulModule: Cannot create object under an index, please remove index number."},
        {"GET", "/api/users/7", 404, "RestfulModule: api/users/7 not exist."},
        {"GET", "/api/users/sub/7", 404, "RestfulModule: api/users/sub/7 not exist."},
        {"GET", "/api/users/missing/", 404, "RestfulModule: api/users/missing/ not exist."},
        {"GET", "/api/users/5.json", 404, "RestfulModule: api/users/5.json not exist."},
        {"PUT", "/api/users/", 400,
         "RestfulModule: Cannot update object without an index, please indicate the index number."},
        {"PUT", "/api/users/sub", 400,
         "RestfulModule: Cannot update object without an index, please indicate the index number."},
        {"PUT", "/api/users/7", 404, "RestfulModule: api/users/7 not exist, use POST method to create."},
        {"DELETE", "/api/users/", 400, "RestfulModule: Cannot delete root."},
        {"DELETE", "/api/users//%20%09/", 400, "RestfulModule: Cannot delete root."},
        {"DELETE", "/api/users/7", 404, "RestfulModule: api/users/7 not exist."},
        {"DELETE", "/api/users/missing", 404, "RestfulModule: api/users/missing not exist."},
    };
    for (const auto& c : cases) {
        auto r = sim.Request(c.method, c.path, WithBody("{}", "application/json"));
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
        EXPECT_EQ(r.body, Message(c.status, c.message)) << c.method << " " << c.path;
    }
    // Every envelope follows the Accept header.
    auto plain = sim.Request("DELETE", "/api/users/7", {.headers = {{"Accept", "text/plain"}}});
    EXPECT_EQ(plain.ContentType(), "text/plain");
    EXPECT_EQ(plain.body, "404 NotFound - RestfulModule: api/users/7 not exist.\n");
    // The refused creation under sub/12/ did not leave a folder sub behind either.
    EXPECT_EQ(FilesIn(sim, "api/users"), (std::set<std::string>{"5.json"}));
}

// Each case stores the first object of its own collection, so the name is always 1 and the
// extension shows how the Content-Type was understood. Upper and lower case differ for
// application/JSON, which ends as .txt, but not for the form type, which is recognised in any
// spelling.
TEST(Rest, ContentTypeChoosesExtensionAndFormBodiesBecomeLines) {
    struct Case {
        std::string contentType;  // "" sends none
        std::string body;
        std::string file;
        std::string stored;
    };
    // A form body becomes one decoded line for each part between "&": "a=1&b=x%20y+z" is stored as
    // "a=1" and "b=x y z". Empty parts keep their line, so "&c=...&" gives three lines and an
    // empty body one. %E2%82%AC and %u20AC both mean the euro sign. Other bodies are kept as text,
    // except that a byte that is not valid UTF-8, such as \xFF, is replaced by U+FFFD.
    const std::vector<Case> cases = {
        {"application/json; charset=utf-8", "{\"a\":1}", "1.json", "{\"a\":1}"},
        {"text/xml", "<a/>", "1.xml", "<a/>"},
        {"application/soap+xml", "<a/>", "1.xml", "<a/>"},
        {"application/JSON", "{}", "1.txt", "{}"},
        {"", "plain", "1.txt", "plain"},
        {"Application/X-WWW-Form-Urlencoded", "a=1&b=x%20y+z", "1.txt", "a=1\nb=x y z\n"},
        {"application/x-www-form-urlencoded", "&c=%E2%82%AC%u20AC&", "1.txt", "\nc=\xE2\x82\xAC\xE2\x82\xAC\n\n"},
        {"application/x-www-form-urlencoded", "", "1.txt", "\n"},
        {"text/plain", "", "1.txt", ""},
        // Stored as UTF-8 whatever the charset says; the byte-order mark stays.
        {"text/plain; charset=iso-8859-1",
         "\xEF\xBB\xBF"
         "a\xFF"
         "b",
         "1.txt",
         "\xEF\xBB\xBF"
         "a\xEF\xBF\xBD"
         "b"},
        // A byte that begins no character stands for itself alone in the content type.
        {"application/x-www-\xF0"
         "form-urlencoded",
         "a=%41", "1.txt", "a=A\n"},
    };
    std::string files;
    // All the collections, api/c0/ and up, are roots in a single rest.key, so one simulator serves
    // every case and each numbering still starts at 1.
    for (std::size_t i = 0; i < cases.size(); ++i) files += "api/c" + std::to_string(i) + "/\n";
    Simulator sim({.files = {{"rest.key", files}}});
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        std::string folder = "api/c" + std::to_string(i);
        auto r = sim.Request("POST", "/" + folder + "/", WithBody(c.body, c.contentType));
        EXPECT_EQ(r.status, 200) << c.contentType << ": " << r.body;
        // The whole folder is compared, so a second file beside the object would be noticed.
        EXPECT_EQ(FilesIn(sim, folder), std::set<std::string>{c.file}) << c.contentType;
        EXPECT_EQ(sim.Files().Read(folder + "/" + c.file), c.stored) << c.contentType;
    }
}

// A listing turns file names into numbers, whereas a lookup turns the number of the path into a
// name and accepts any extension. That is why 07.json is listed as 7 but not found as 7, while the
// path 007 does find 7.json.
TEST(Rest, ListingAndLookupByNumber) {
    Simulator sim({.files = {{"rest.key", "api/users/"},
                             {"api/users/a/2.json", "a"},
                             {"api/users/a/10.txt", "b"},
                             {"api/users/a/2.xml", "c"},
                             {"api/users/a/07.json", "d"},
                             {"api/users/a/x.json", "e"},
                             {"api/users/a/12/3.json", "f"},
                             {"api/users/b/7.json", "\xEF\xBB\xBFseven \xF0\x9F\x98\x80"},
                             {"api/users/c/x.json", ""},
                             {"api/users/18446744073709551616/1.json", "big"}}});
    // Numeric order, duplicates kept, sub-folders left out.
    EXPECT_EQ(sim.Get("/api/users/a/", kJson).body, List({"2", "2", "7", "10"}));
    // The folder exists but x.json has no number, so the answer is an empty list and not 404.
    EXPECT_EQ(sim.Get("/api/users/c", kJson).body, List({}));
    // 07.json is listed as 7 but is not the object 7.
    EXPECT_EQ(sim.Get("/api/users/a/7", kJson).body, Message(404, "RestfulModule: api/users/a/7 not exist."));
    // A folder named by a number is reached as the object of that number.
    EXPECT_EQ(sim.Get("/api/users/a/12", kJson).status, 404);
    // Neither reading nor deleting falls back to the folder 12 when there is no object of that
    // number, so the file in it survives.
    EXPECT_EQ(sim.Request("DELETE", "/api/users/a/12", kJson).status, 404);
    EXPECT_TRUE(sim.Files().Exists("api/users/a/12/3.json"));

    // One object under several spellings; its text as it is, whatever is accepted.
    for (const char* path : {"/api/users/b/7", "/api/users/b/007", "/api/users/b/%2B7", "/api/users/b/7/"}) {
        // %2B is a plus sign. 7, 007, +7 and 7/ are all read as the number 7 and lead to the same
        // file.
        auto r = sim.Get(path, kJson);
        EXPECT_EQ(r.status, 200) << path;
        EXPECT_EQ(r.ContentType(), "text/plain") << path;
        // The byte-order mark at the start of the file is not sent, and a line end is added.
        EXPECT_EQ(r.body, "seven \xF0\x9F\x98\x80\n") << path;
    }
    // The log has the decoded path and counts characters, not bytes: in UTF-8 the text alone takes
    // 10 bytes, 6 for "seven " and 4 for the last character.
    ASSERT_TRUE(sim.WaitForLog("RestfulModule GET /api/users/b/+7 returns 200(OK), 8 chars of text/plain."));

    // Beyond 64 bits the last segment is a collection name.
    EXPECT_EQ(sim.Get("/api/users/18446744073709551616", kJson).body, List({"1"}));
    // 18446744073709551616 is 2 to the power of 64, one more than 64 bits can hold. Here no folder
    // has that name, so it is reported like any other missing collection.
    EXPECT_EQ(sim.Get("/api/users/a/18446744073709551616", kJson).body,
              Message(404, "RestfulModule: api/users/a/18446744073709551616 not exist."));
}

// An update writes into the file that is there: object 7 stays 7.xml whatever type the new body
// has. A deletion goes by number, so 8 takes 8.json and 8.txt but leaves 80.json.
TEST(Rest, UpdateKeepsTheStoredFileAndDeleteTakesAllOfAnIndex) {
    Simulator sim({.files = {{"rest.key", "api/users/"},
                             {"api/users/7.xml", "<old/>"},
                             {"api/users/8.json", "{}"},
                             {"api/users/8.txt", "x"},
                             {"api/users/80.json", "{}"},
                             {"api/users/sub/1.json", "{}"},
                             {"api/users/sub/deeper/2.json", "{}"}}});
    EXPECT_EQ(sim.Request("PUT", "/api/users/7", WithBody("{\"new\":true}", "application/json")).body,
              Message(200, "RestfulModule: api/users/7 updated."));
    EXPECT_EQ(sim.Files().Read("api/users/7.xml"), "{\"new\":true}");
    // 007/ is object 7 again, and form bodies are decoded as in a creation. The second part has no
    // "=" and becomes a line without one.
    sim.Request("PUT", "/api/users/007/", WithBody("a=%41&b", "application/x-www-form-urlencoded"));
    EXPECT_EQ(sim.Files().Read("api/users/7.xml"), "a=A\nb\n");

    EXPECT_EQ(sim.Request("DELETE", "/api/users/8", kJson).body, Message(200, "RestfulModule: api/users/8 deleted."));
    // "." segments name the folder they stand in: the root is refused, a sub-folder goes whole.
    EXPECT_EQ(sim.Request("DELETE", "/api/users/%2E/%2E/", kJson).body,
              Message(400, "RestfulModule: Cannot delete root."));
    EXPECT_EQ(sim.Request("DELETE", "/api/users/sub/%2E", kJson).body,
              Message(200, "RestfulModule: api/users/sub/. deleted."));
    // sub is gone with everything in it, deeper/2.json included.
    EXPECT_EQ(FilesIn(sim, "api/users"), (std::set<std::string>{"7.xml", "80.json"}));
}

// A plain file stands where the path needs a folder, so the file system refuses to make
// api/users/file/sub and the creation fails.
TEST(Rest, CreationFailureIsAnsweredWithItsMessage) {
    Simulator sim({.files = {{"rest.key", "api/users/"}, {"api/users/file", "not a folder"}}});
    auto r = sim.Post("/api/users/file/sub/", "{}", "application/json", kJson);
    EXPECT_EQ(r.status, 500);
    // The wording of the reason is not fixed here; just the JSON frame and the path in the message
    // are checked.
    EXPECT_NE(r.body.find("\"message\": \""), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("api/users/file"), std::string::npos) << r.body;
    EXPECT_TRUE(sim.WaitForLog("RestfulModule POST /api/users/file/sub/ returns 500(InternalServerError)"));
    EXPECT_EQ(sim.Files().Read("api/users/file"), "not a folder");
}

// %2E is a dot, in either case of the E, so the paths lead to ../other and ../../secret once
// decoded. All four methods must refuse them.
TEST(Rest, PathsLeavingTheCollectionTouchNothing) {
    Simulator sim({.files = {{"rest.key", "api/users/"},
                             {"api/users/1.json", "in"},
                             {"api/other/1.json", "out"},
                             {"secret.json", "s"}}});
    for (const char* method : {"GET", "POST", "PUT", "DELETE"}) {
        for (const char* path :
             {"/api/users/%2E%2E/other/", "/api/users/%2e%2e/other/1", "/api/users/%2E%2E/%2E%2E/secret"}) {
            // Every request carries a body, so a creation or update that got through would change
            // the files compared at the end.
            auto r = sim.Request(method, path, WithBody("{}", "application/json"));
            EXPECT_EQ(r.status, 400) << method << " " << path << ": " << r.body;
        }
    }
    // A U+0000 cannot shorten a name into ".." either.
    EXPECT_EQ(sim.Request("DELETE", "/api/users/..%00", kJson).status, 404);
    // The name is ".." plus U+0000, which is not "..", so it is not refused as a way out. No file
    // can have such a name: the deletion finds nothing, and the creation fails.
    EXPECT_EQ(sim.Request("POST", "/api/users/..%00/", kJson).status, 500);
    EXPECT_EQ(sim.Files().Read("api/users/1.json"), "in");
    EXPECT_EQ(sim.Files().Read("api/other/1.json"), "out");
    EXPECT_EQ(sim.Files().Read("secret.json"), "s");
    // The folder lists also catch files that were added, which reading the three known files would
    // miss.
    EXPECT_EQ(FilesIn(sim, "api"), (std::set<std::string>{"users/", "other/"}));
    EXPECT_EQ(FilesIn(sim, "api/users"), (std::set<std::string>{"1.json"}));
}

// A hundred creations run at once, fifty for each of two folders. They must share out the numbers
// 1 to 50 in each folder, with no number given twice and none left out.
TEST(Rest, ConcurrentCreationsGetDistinctNumbers) {
    Simulator sim({.files = {{"rest.key", "api/"}}});
    constexpr int kCount = 50;
    std::vector<std::thread> threads;
    // The vector has its full size before the threads start and each thread writes only its own
    // element, so no lock is needed.
    std::vector<long> statuses(kCount * 2);
    for (int i = 0; i < kCount * 2; ++i) {
        threads.emplace_back([&, i] {
            // Half go to a second collection; api//users is the first one spelled otherwise.
            std::string path = i % 2 ? "/api/orders/" : (i % 4 ? "/api//users/" : "/api/users/");
            // Odd i go to orders; of the even ones 0, 4, 8 use /api/users/ and 2, 6, 10 use
            // /api//users/. If the two spellings were counted apart, both would give out 1 and one
            // file would get in the way of the other.
            statuses[i] = sim.Post(path, "body " + std::to_string(i), "text/plain").status;
        });
    }
    for (auto& t : threads) t.join();
    for (long s : statuses) EXPECT_EQ(s, 200);
    for (const char* folder : {"api/users", "api/orders"}) {
        std::set<std::string> expected, bodies;
        for (int n = 1; n <= kCount; ++n) expected.insert(std::to_string(n) + ".txt");
        EXPECT_EQ(FilesIn(sim, folder), expected) << folder;
        for (const auto& name : expected) bodies.insert(sim.Files().Read(std::string(folder) + "/" + name));
        // Each body holds the number of its thread, so fifty different bodies show that no
        // creation wrote over another one's file.
        EXPECT_EQ(bodies.size(), static_cast<std::size_t>(kCount)) << folder;
    }
}

// The number a creation gives is the one a fresh listing gives, whatever
// changed in the folder from outside since the last creation.
TEST(Rest, NextNumberFollowsEveryChangeFromOutside) {
    Simulator sim({.files = {{"rest.key", "api/"}}});
    const fs::path api = fs::path(sim.Dir()) / "api";
    const fs::path users = api / "users";
    // The stream is a temporary, so the file is written and closed when the statement ends, before
    // the next request is sent.
    auto touch = [](const fs::path& file) { std::ofstream(file) << "x"; };
    // A step runs change and then makes one creation, which must get the number expected. The file
    // created stays in the folder, so every step starts from what the earlier ones left, and none
    // can be moved or removed without working out the numbers again.
    struct Step {
        std::string what;
        std::function<void()> change;
        std::uint64_t expected;
        std::string path = "/api/users/";
    };
    // To follow the numbers, count the files that the creations add. The first step leaves 1.txt;
    // with 10.json from outside the next number is 11, so the folder then holds 1.txt, 10.json and
    // 11.txt.
    const Step steps[] = {
        {"a new folder", [] {}, 1},
        {"a larger number", [&] { touch(users / "10.json"); }, 11},
        {"a file added and removed",
         [&] {
             // 50 is gone again before the creation, so it must not linger as the largest number:
             // 12 follows the 11 that is still there.
             touch(users / "50.json");
             fs::remove(users / "50.json");
         },
         12},
        {"the two largest removed",
         [&] {
             // Both files came from creations of this test. Without them 10 is the largest, and 11
             // is given a second time.
             fs::remove(users / "11.txt");
             fs::remove(users / "12.txt");
         },
         11},
        {"the largest renamed to smaller numbers",
         [&] {
             // A rename takes one number away and brings another. 10 becomes 3 and 11 becomes 4,
             // so 1, 3 and 4 are left and the next is 5.
             fs::rename(users / "10.json", users / "3.json");
             fs::rename(users / "11.txt", users / "4.txt");
         },
         5},
        {"numbers as the rule reads them",
         [&] {
             // Blanks round the number, a plus sign and a leading zero are accepted, so these
             // names count as 40, 41 and 42.
             touch(users / " 40 .txt");
             touch(users / "+41.json");
             touch(users / "042.json");
         },
         43},
        {"names that do not count",
         [&] {
             // Directories do not count even if they are named like an object, the next three
             // names are not a number with an extension, and the link has no target yet. The
             // largest number is still the 43 that the previous step gave.
             fs::create_directory(users / "500");
             fs::create_directory(users / "600.json");
             touch(users / "99.json.bak");
             touch(users / "abc.json");
             touch(users / ".700");
             fs::create_symlink("../../target.json", users / "800.json");  // dangling
         },
         44},
        {"a link whose target appears elsewhere", [&] { touch(fs::path(sim.Dir()) / "target.json"); }, 801},
        {"the link and its follower removed",
         [&] {
             // The step before this one gave the link a target outside the folder. Nothing changed
             // in users itself, yet 800 began to count and 801 was given. Without these two, 44 is
             // the largest again.
             fs::remove(users / "800.json");
             fs::remove(users / "801.txt");
         },
         45},
        {"the folder renamed away, changed and back",
         [&] {
             // The new file arrives while the folder has another name. Once it is back, 900 must
             // count although nothing was added under the path users.
             fs::rename(users, api / "away");
             touch(api / "away" / "900.json");
             fs::rename(api / "away", users);
         },
         901},
        {"the folder replaced by another",
         [&] {
             // users is a different folder now, and what was known of the old one, whose largest
             // number is 901, must not be carried over to it.
             fs::rename(users, api / "old");
             fs::create_directory(users);
             touch(users / "5.json");
         },
         6},
        {"the first folder back",
         [&] {
             // The first folder returns with the 901 it had when it was moved away, so the next
             // number is 902.
             fs::remove_all(users);
             fs::rename(api / "old", users);
         },
         902},
        {"the folder replaced by a link to another",
         [&] {
             // The path stays the same but leads through a link to other, where 3 is the largest
             // number. The creation puts its file 4 there, and the next step adds 70.json in that
             // place.
             fs::rename(users, api / "real");
             fs::create_directory(api / "other");
             touch(api / "other" / "3.json");
             fs::create_directory_symlink("other", users);
         },
         4},
        {"a change in the folder the link leads to", [&] { touch(api / "other" / "70.json"); }, 71},
        {"the link turned to the first folder",
         [&] {
             // Only the link changes, not the folders: real still holds 902, so 903 follows.
             fs::remove(users);
             fs::create_directory_symlink("real", users);
         },
         903},
        {"the link replaced by the folder itself",
         [&] {
             // remove takes away the link, not the folder it leads to. The folder then stands at
             // the path itself with 903 as its largest number.
             fs::remove(users);
             fs::rename(api / "real", users);
         },
         904},
        {"changes within one clock tick",
         [&] {
             // The three changes follow so closely that their time stamps may be equal, so
             // comparing times could miss the last one. 949 stays and 950 is free.
             touch(users / "950.json");
             fs::remove(users / "950.json");
             touch(users / "949.json");
         },
         950},
        {"the largest deleted through the module, another replaced",
         [&] {
             // 950 is the object that the step before created. After its deletion 949 is the
             // largest again, and the update changes the content of 949 but not its number.
             EXPECT_EQ(sim.Request("DELETE", "/api/users/950", kJson).status, 200);
             EXPECT_EQ(sim.Request("PUT", "/api/users/949", WithBody("new", "text/plain")).status, 200);
         },
         950},
        {"the collection deleted through the module and made again outside",
         [&] {
             // The whole collection goes, with the path written without its final "/". The folder
             // made afterwards has nothing in common with it but the name.
             EXPECT_EQ(sim.Request("DELETE", "/api/users", kJson).status, 200);
             fs::create_directory(users);
             touch(users / "7.json");
         },
         8},
        {"another spelling of the folder", [] {}, 9, "/api//users/"},
        {"and the first again", [] {}, 10},
    };
    // The last two steps change nothing and use two spellings of one folder. They get 9 and 10, so
    // both spellings share one numbering.
    for (const auto& step : steps) {
        step.change();
        auto r = sim.Post(step.path, "body", "text/plain", kJson);
        // substr(1) drops the first "/" only: the message repeats the spelling of the request,
        // such as api//users/.
        EXPECT_EQ(r.body, Message(200, "RestfulModule: Create object index " + std::to_string(step.expected) +
                                           " under " + step.path.substr(1) + "."))
            << step.what;
    }
}

// Random changes from outside and through the module, each followed by a
// creation whose number must be the largest in the folder plus one.
TEST(Rest, NextNumberAgreesWithAFreshListingUnderRandomChanges) {
    Simulator sim({.files = {{"rest.key", "api/"}, {"api/items/1.json", "x"}}});
    const fs::path folder = fs::path(sim.Dir()) / "api" / "items";
    // The fixed seed gives the same draws in every run, and the round is printed when a number is
    // wrong.
    std::mt19937 random(2024);
    // A reading of the folder that does not depend on the module. It takes the digits before the
    // first dot as the number, which is enough for the names that this test produces.
    auto numbers = [&] {
        std::vector<std::pair<std::uint64_t, fs::path>> found;
        for (const auto& e : fs::directory_iterator(folder)) {
            std::string name = e.path().filename().string();
            // stoull throws if the text does not start with a number, so other names are left out
            // beforehand.
            if (e.is_regular_file() && std::isdigit(static_cast<unsigned char>(name[0]))) {
                found.emplace_back(std::stoull(name.substr(0, name.find('.'))), e.path());
            }
        }
        return found;
    };
    for (int round = 0; round < 300; ++round) {
        auto existing = numbers();
        // Must not be called when existing is empty, since the remainder would then divide by
        // zero.
        auto any = [&] { return existing[random() % existing.size()]; };
        // The values 0 and 1 both write a file, so that happens twice as often as each other
        // change. 6 changes nothing, and the round consists of the creation alone.
        switch (random() % 7) {
            case 0:
            case 1: std::ofstream(folder / (std::to_string(1 + random() % 400) + ".json")) << "x"; break;
            case 2:  // the largest few: some of them the notifications told of before
                std::sort(existing.begin(), existing.end());
                // One to three files are removed, or fewer if the folder runs empty. Entries are
                // sorted by number first, so the last ones are the largest.
                for (int k = 1 + random() % 3; k > 0 && !existing.empty(); --k) {
                    fs::remove(existing.back().second);
                    existing.pop_back();
                }
                break;
            case 3:  // one of the largest, to another number
                std::sort(existing.begin(), existing.end());
                if (!existing.empty()) {
                    // With five entries the index is 4, 3 or 2. The minimum keeps it in range when
                    // there are fewer than three. If the new name is taken, the rename replaces
                    // that file.
                    fs::rename(
                        existing[existing.size() - 1 - random() % std::min<std::size_t>(3, existing.size())].second,
                        folder / (std::to_string(1 + random() % 400) + ".xml"));
                }
                break;
            case 4:
                if (!existing.empty()) sim.Request("DELETE", "/api/items/" + std::to_string(any().first), kJson);
                break;
            case 5:
                // The folder is away for a moment, and in about half the cases a file is added
                // meanwhile. It comes back under its old path with possibly another largest
                // number.
                fs::rename(folder, folder.parent_path() / "moved");
                if (random() % 2)
                    std::ofstream(folder.parent_path() / "moved" / (std::to_string(random() % 500) + ".txt"));
                fs::rename(folder.parent_path() / "moved", folder);
                break;
            default: break;  // only the module's own creations
        }
        // The folder is read again, as existing dates from before the change. The result is the
        // largest number plus one: 251 for 3, 17 and 250, and 1 for an empty folder.
        std::uint64_t expected = 1;
        for (const auto& [number, path] : numbers()) expected = std::max(expected, number + 1);
        auto r = sim.Post("/api/items/", "body", "text/plain", kJson);
        // Asserted, since each round works on the folder that the previous one left, and after one
        // wrong number the next failures would say nothing new.
        ASSERT_EQ(r.body,
                  Message(200, "RestfulModule: Create object index " + std::to_string(expected) + " under api/items/."))
            << "round " << round;
    }
}

// More changes than the kernel queues notifications for: the creation after
// them still sees the file whose notice was lost.
TEST(Rest, NextNumberSurvivesLostNotifications) {
    Simulator sim({.files = {{"rest.key", "api/"}, {"api/items/a", ""}, {"api/items/b", ""}}});
    const fs::path folder = fs::path(sim.Dir()) / "api" / "items";
    // This creation comes before the flood of changes, so that the module already knows the folder
    // when the notices are lost. a and b have no numbers, so it gets 1.
    EXPECT_EQ(sim.Post("/api/items/", "x", "text/plain", kJson).body,
              Message(200, "RestfulModule: Create object index 1 under api/items/."));
    // The value stays if the kernel's setting cannot be opened.
    std::size_t queued = 16384;
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queued;
    // Changes of attributes fill the queue without naming a new entry.
    const std::string a = (folder / "a").string(), b = (folder / "b").string();
    // The loop makes one change more than the queue holds. It alternates between two files because
    // inotify merges a notice with the one before it if both are the same, and a single file would
    // never fill the queue.
    for (std::size_t i = 0; i <= queued; ++i) ASSERT_EQ(::utimensat(AT_FDCWD, (i % 2 ? a : b).c_str(), nullptr, 0), 0);
    // The queue is full by now, so no notice tells of this file. The answer 100000 is possible
    // only if the folder was read again.
    std::ofstream(folder / "99999.json") << "lost notice";
    EXPECT_EQ(sim.Post("/api/items/", "x", "text/plain", kJson).body,
              Message(200, "RestfulModule: Create object index 100000 under api/items/."));
}

// A creation that fails midway (here at the file size limit, as on a full
// disk) leaves no object: nothing listed or served, its number still free.
TEST(Rest, FailedCreationLeavesNoObject) {
    // keep makes the folder exist from the start and has no number, so the list is empty and any
    // other name found later comes from the failed creation.
    Simulator sim({.files = {{"rest.key", "api/"}, {"api/users/keep", ""}}});
    // The limit is 262144 bytes and the body has 1048576, so the write stops after about a
    // quarter. prlimit sets this for the running simulator and not for the test. A process that
    // leaves SIGXFSZ at its default would be ended by it instead of getting the error "File too
    // large".
    rlimit limit{256 * 1024, 256 * 1024};
    ASSERT_EQ(::prlimit(sim.Pid(), RLIMIT_FSIZE, &limit, nullptr), 0);
    auto r = sim.Post("/api/users/", std::string(1 << 20, 'x'), "text/plain", kJson);
    EXPECT_EQ(r.status, 500);
    EXPECT_NE(r.body.find("File too large"), std::string::npos) << r.body;
    EXPECT_EQ(sim.Get("/api/users/", kJson).body, List({}));
    EXPECT_EQ(sim.Get("/api/users/1", kJson).status, 404);
    // Neither a part of the object nor a temporary file is left in the folder.
    EXPECT_EQ(FilesIn(sim, "api/users"), std::set<std::string>{"keep"});
    EXPECT_EQ(sim.Post("/api/users/", "small", "text/plain", kJson).body,
              Message(200, "RestfulModule: Create object index 1 under api/users/."));
    EXPECT_TRUE(sim.Files().Read("api/users/1.txt") == "small");
}

// While a large object is being written its number is not there yet; once
// it is, it is whole.
TEST(Rest, ReaderNeverSeesAPartOfAnObject) {
    Simulator sim({.files = {{"rest.key", "api/"}, {"api/big/keep", ""}}});
    // 48 MiB, so that writing takes long enough for reads to fall into it.
    const std::string body(48 << 20, 'o');
    std::atomic<bool> done{false};
    std::thread writer([&] {
        EXPECT_EQ(sim.Post("/api/big/", body, "text/plain", {.timeoutMs = 60000}).status, 200);
        done = true;
    });
    // A read is whole when it has the length of the body plus one for the line end added to text.
    // Any other length with status 200 counts as a part.
    int partial = 0, whole = 0;
    while (!done || whole == 0) {
        auto r = sim.Get("/api/big/1");
        // As long as the object has no number yet, the answer is not 200 and the read says nothing
        // about its content.
        if (r.status != 200) continue;
        (r.body.size() == body.size() + 1 ? whole : partial)++;
        if (whole) break;
    }
    writer.join();
    EXPECT_EQ(partial, 0);
    EXPECT_EQ(whole, 1);
}

// @shutdown while a large object is being written: the process ends without
// leaving the temporary file or a numbered part of the body.
TEST(Rest, ShutdownDuringACreationLeavesNoTrace) {
    Simulator sim({.files = {{"rest.key", "api/"}, {"api/big/keep", ""}}});
    const std::string body(16 << 20, 's');
    // Taken before the shutdown request, so the 500 ms cannot have begun earlier than this. Both
    // 450 ms and 700 ms below are counted from here.
    auto asked = std::chrono::steady_clock::now();
    ASSERT_EQ(sim.Get("/@shutdown").status, 200);  // ends the process 500 ms from now
    // The answer is not checked, because the process may end before it sends one.
    std::thread writer([&] { sim.Post("/api/big/", body, "text/plain", {.timeoutMs = 60000}); });
    // Frozen mid-write, the process lets the delayed exit come due and runs
    // it as soon as it goes on, long before the rest of the body is written.
    bool frozen = sim.FreezeWhenCreated(
        "api/big", ".tmp-",
        std::chrono::duration_cast<std::chrono::milliseconds>(asked + 450ms - std::chrono::steady_clock::now()));
    // The wait for the temporary file ended at 450 ms at the latest, before the exit could come
    // due. Going on at 700 ms leaves the exit overdue at the moment the process runs again.
    if (frozen) {
        std::this_thread::sleep_until(asked + 700ms);
        sim.Resume();
    }
    EXPECT_EQ(sim.WaitExit(), 0);
    // The process is gone, and its connections with it, so the writer's request has an end and the
    // join does not wait for the 60 s.
    writer.join();
    // Placed after the join, since GTEST_SKIP returns from the test and a thread that can still be
    // joined would end the program.
    if (!frozen) GTEST_SKIP() << "the body took too long to arrive: the exit came before the write began";
    // On a busy machine the write can still win the race; then it is whole.
    auto names = FilesIn(sim, "api/big");
    if (names.contains("1.txt")) {
        EXPECT_EQ(fs::file_size(fs::path(sim.Dir()) / "api/big/1.txt"), body.size());
    }
    // erase does nothing if the name is not there. What remains must be keep alone, so a file
    // starting with .tmp- would show up here.
    names.erase("1.txt");
    EXPECT_EQ(names, std::set<std::string>{"keep"});
}

// A link an operator left at the next number's name is neither followed nor
// replaced: the creation takes the number after it.
TEST(Rest, CreationPassesOverALinkAtItsName) {
    Simulator sim({.files = {{"rest.key", "api/"}, {"api/users/1.txt", "one"}}});
    // The link has no target and does not count, so 1 is the largest number and 2 the one tried
    // first. That name is taken, and the creation moves on to 3.
    fs::create_symlink("../../outside.txt", fs::path(sim.Dir()) / "api/users/2.txt");  // dangling: no object
    EXPECT_EQ(sim.Post("/api/users/", "new", "text/plain", kJson).body,
              Message(200, "RestfulModule: Create object index 3 under api/users/."));
    // This is where the link points, so the body would be in this file if the creation had
    // followed it.
    EXPECT_FALSE(fs::exists(fs::path(sim.Dir()) / "outside.txt"));
    EXPECT_TRUE(fs::is_symlink(fs::path(sim.Dir()) / "api/users/2.txt"));
    EXPECT_EQ(sim.Files().Read("api/users/3.txt"), "new");
}

// A folder removed while its notifications overflow the queue, so that the
// notice of its removal is lost with the others, and made again with the same
// inode: changes in the new folder still count.
TEST(Rest, NextNumberFollowsAFolderMadeAgainAfterLostNotifications) {
    Simulator sim({.files = {{"rest.key", "api/"}}});
    const fs::path api = fs::path(sim.Dir()) / "api";
    // Gives 0 if the path cannot be examined. The number is only compared before and after the
    // folder is made again.
    auto inode = [](const fs::path& path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
    };
    std::size_t queued = 16384;
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queued;
    // The file system hands a freed inode out again often, not always.
    for (int attempt = 0; attempt < 10; ++attempt) {
        // Each attempt uses a collection of its own, so nothing known of an earlier folder plays a
        // part.
        const std::string name = "items" + std::to_string(attempt);
        const fs::path folder = api / name;
        // This creation makes the folder and lets the module see it, so there is something
        // outdated to remember when the folder is replaced.
        EXPECT_EQ(sim.Post("/api/" + name + "/", "x", "text/plain", kJson).status, 200);
        const auto first = inode(folder);
        // One file more than the queue holds. The names start with f and have no number, so they
        // do not influence the numbering.
        for (std::size_t i = 0; i <= queued; ++i) std::ofstream(folder / ("f" + std::to_string(i)));
        fs::remove_all(folder);
        fs::create_directory(folder);
        // With another inode the new folder can be told from the old one by that alone, and the
        // case meant here did not arise.
        if (inode(folder) != first) continue;
        // The new folder is empty, so the number is 1 although the old folder had an object 1 as
        // well.
        EXPECT_EQ(sim.Post("/api/" + name + "/", "x", "text/plain", kJson).body,
                  Message(200, "RestfulModule: Create object index 1 under api/" + name + "/."));
        std::ofstream(folder / "500.json") << "from outside";
        // 501 shows that the file added from outside was noticed, so the module follows the new
        // folder and not the one removed.
        EXPECT_EQ(sim.Post("/api/" + name + "/", "x", "text/plain", kJson).body,
                  Message(200, "RestfulModule: Create object index 501 under api/" + name + "/."));
        // One attempt with the same inode is enough; the skip below is reached only when none of
        // the ten had it.
        return;
    }
    GTEST_SKIP() << "the file system gave every folder made again another inode";
}
