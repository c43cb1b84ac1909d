// Bodies of POST requests stored as files named after the module path.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Simulator.h"

using namespace Testing;

namespace {

std::string Json(int status, const std::string& message) {
    return "{ \"status\": " + std::to_string(status) + ", \"message\": \"" + message + "\" }\n";
}

}  // namespace

// Each row posts one body and compares three things that hang on the content type: the file's
// ending, the bytes stored and the format of the answer.
TEST(PostFile, ContentTypeChoosesFileAndEnvelope) {
    struct Case {
        std::string path;
        std::string contentType;  // "" sends none
        std::string body;
        std::string file;
        std::string stored;
        std::string answerType;
        // Left empty, the answer's text goes unchecked; status, answer type and stored file are
        // still compared.
        std::string answer;
    };
    // The same string is sent and expected back from the file, so the row fails if the leading BOM
    // is dropped or the two-byte character is altered.
    const std::string bomJson = "\xEF\xBB\xBF{\"a\": \"\xC3\xA9\"}";
    const Case cases[] = {
        {"/orders", "application/json; charset=utf-8", bomJson, "orders.post.json", bomJson, "application/json",
         Json(200, "PostFileModule: \\u0027orders.post.json\\u0027 has been written.")},
        {"/x1", "TEXT/XML", "<a/>", "x1.post.xml", "<a/>", "text/xml",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?><response><status>200</status><message>PostFileModule: "
         "&#39;x1.post.xml&#39; has been written.</message></response>\n"},
        {"/x2", "application/xml", "<b/>", "x2.post.xml", "<b/>", "text/xml", ""},
        {"/both", "application/xml+json", "{}", "both.post.json", "{}", "application/json", ""},
        {"/t1", "", "plain \xFF text", "t1.post.txt", "plain \xEF\xBF\xBD text", "text/plain",
         "200 OK - PostFileModule: 't1.post.txt' has been written.\n"},
        {"/t2", "application/octet-stream", "bytes", "t2.post.txt", "bytes", "text/plain", ""},
        // A byte that begins no character stands for itself alone.
        {"/b1",
         "x\xFF"
         "json",
         "{}", "b1.post.json", "{}", "application/json", ""},
        {"/b2",
         "application/\xF0"
         "xml",
         "<c/>", "b2.post.xml", "<c/>", "text/xml", ""},
        {"/dir/", "application/json", "{}", "dir/.post.json", "{}", "application/json",
         Json(200, "PostFileModule: \\u0027.post.json\\u0027 has been written.")},
    };
    // One simulator serves all rows, so each row needs a path of its own; a shared one could find
    // the file an earlier row had left.
    Simulator sim;
    for (const auto& c : cases) {
        // Accept asks for HTML, a type no row expects, which shows that the answer's format
        // follows the request's Content-Type instead.
        HttpOptions options{.headers = {{"Accept", "text/html"}}};
        if (c.contentType.empty()) options.headers.emplace_back("Content-Type", "");
        auto r = sim.Post(c.path, c.body, c.contentType, options);
        EXPECT_EQ(r.status, 200) << c.path;
        EXPECT_EQ(r.ContentType(), c.answerType) << c.path;
        if (!c.answer.empty()) {
            EXPECT_EQ(r.body, c.answer) << c.path;
        }
        ASSERT_TRUE(sim.Files().Exists(c.file)) << c.file;
        EXPECT_EQ(sim.Files().Read(c.file), c.stored) << c.file;
    }
    EXPECT_TRUE(sim.WaitForLog("PostFileModule POST /orders returns 200(OK)"));
}

TEST(PostFile, FormBodiesBecomeDecodedLines) {
    Simulator sim;
    auto r = sim.Post("/form", "a=1&b=x%20y+z&&c=%26%0A%E2%82%AC&", "Application/X-WWW-Form-Urlencoded");
    EXPECT_EQ(r.status, 200);
    // The body is split at each & before it is decoded, and each piece ends in a newline. So %26
    // stays a plain & inside its line, %0A adds a line break of its own, and the empty pieces at
    // && and at the end become blank lines.
    EXPECT_EQ(sim.Files().Read("form.post.txt"), "a=1\nb=x y z\n\nc=&\n\xE2\x82\xAC\n\n");
    // Form encoding is independent of the ending chosen for json.
    r = sim.Post("/form2", "k=%7B%7D", "application/json+x-www-form-urlencoded");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(sim.Files().Read("form2.post.json"), "k={}\n");
    // The literal is broken after \xF0 because the f of "form" is a hex digit and would be read as
    // part of the escape. Taken as the start of a four-byte character, that byte would swallow
    // "for" and the form type would be missed.
    r = sim.Post("/form3", "k=%41",
                 "application/x-www-\xF0"
                 "form-urlencoded");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(sim.Files().Read("form3.post.txt"), "k=A\n");
}

TEST(PostFile, NestedFoldersAndReplacement) {
    Simulator sim;
    auto r = sim.Post("/orders/2024/list", "first, and longer", "text/plain");
    EXPECT_EQ(r.status, 200);
    // The answer names only the last segment, without the folders.
    EXPECT_EQ(r.body, "200 OK - PostFileModule: 'list.post.txt' has been written.\n");
    r = sim.Post("/orders/2024/list", "second", "text/plain");
    EXPECT_EQ(r.status, 200);
    // The second body is shorter than the first (6 bytes against 17), so a file overwritten
    // without being cut would still show the old tail.
    EXPECT_EQ(sim.Files().Read("orders/2024/list.post.txt"), "second");
    // URL escapes in the path are decoded into the name.
    r = sim.Post("/orders/caf%C3%A9%20bar", "x", "text/plain");
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(sim.Files().Exists("orders/caf\xC3\xA9 bar.post.txt"));
    // A name near the system's limit of 255 bytes is written too.
    const std::string longName(240, 'n');
    // 240 letters and ".post.txt" make 249 bytes. A temporary name that added more than six bytes
    // to this one would pass the limit and fail.
    r = sim.Post("/orders/" + longName, "long", "text/plain");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(sim.Files().Read("orders/" + longName + ".post.txt"), "long");
}

TEST(PostFile, RequestsNotTaken) {
    Simulator sim;
    struct Case {
        std::string method;
        std::string path;
        // nullopt sends no body at all, while "" is a body of length zero; both have a row.
        std::optional<std::string> body;
        bool chunked;
    };
    const Case cases[] = {
        {"POST", "/chunked", "body", true},       {"POST", "/empty", "", false},
        {"POST", "/nobody", std::nullopt, false}, {"POST", "/", "body", false},
        {"POST", "/%20%09", "body", false},       {"PUT", "/put", "body", false},
    };
    for (const auto& c : cases) {
        auto r = sim.Request(c.method, c.path,
                             {.headers = {{"Content-Type", "text/plain"}}, .body = c.body, .chunked = c.chunked});
        EXPECT_NE(r.status, 200) << c.method << " " << c.path;
    }
    // A later module may answer some of them, never this one.
    EXPECT_TRUE(sim.WaitForLog("PUT /put returns"));
    // The log line awaited above belongs to the last row, so an empty list here does not merely
    // mean that the log is late. Keep the PUT row last.
    EXPECT_EQ(sim.LogLines("PostFileModule"), std::vector<std::string>{});
    // ".post.txt" is the name that a root or blank path would give.
    for (const char* file : {"chunked.post.txt", "empty.post.txt", "nobody.post.txt", ".post.txt", "put.post.txt"}) {
        EXPECT_FALSE(sim.Files().Exists(file)) << file;
    }
}

TEST(PostFile, WriteFailuresAnswer500) {
    Simulator sim({.files = {{"taken", "a file"}, {"folder.post.json/inner", "x"}}});
    // A folder part that names a file.
    auto r = sim.Post("/taken/list", "{}", "application/json");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.ContentType(), "application/json");
    // The message has to name the part of the path that is in the way.
    EXPECT_NE(r.body.find("taken"), std::string::npos) << r.body;
    EXPECT_EQ(sim.Files().Read("taken"), "a file");
    // A folder where the file should be.
    r = sim.Post("/folder", "{}", "application/json");
    EXPECT_EQ(r.status, 500);
    EXPECT_TRUE(sim.Files().Exists("folder.post.json/inner"));
    // No temporary file is left beside the target.
    for (const auto& entry : std::filesystem::directory_iterator(sim.Dir())) {
        EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
    }
}

TEST(PostFile, PathsLeavingTheWorkingDirectoryAnswer400) {
    // Alone, as the file modules before it refuse such paths themselves.
    Simulator sim({.files = {{"simulator.key", "MODULES=PostFile"}}});
    for (const char* path : {"/a/../../outside", "/a/%2E%2E/b", "/../x", "/a%00b"}) {
        auto r = sim.Post(path, "<x/>", "text/xml");
        EXPECT_EQ(r.status, 400) << path;
        EXPECT_EQ(r.ContentType(), "text/xml") << path;
    }
    // Refusal has to come before any folder is made: the first path starts with "a", which must
    // not appear.
    EXPECT_FALSE(sim.Files().Exists("a"));
    // In "/a/../../outside" the first ".." cancels "a" and the second climbs out, so the file
    // would land beside the working directory.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(sim.Dir()).parent_path() / "outside.post.xml"));
}

TEST(PostFile, ConcurrentPostsToOnePathNeverMix) {
    Simulator sim;
    constexpr int kWriters = 10;
    std::vector<std::string> bodies;
    for (int i = 0; i < kWriters; ++i) bodies.push_back(std::string(2 * 1024 * 1024, static_cast<char>('a' + i)));
    // Sized before the threads start, so each one writes its own element and no lock is needed;
    // the values are read only after the joins.
    std::vector<long> statuses(kWriters);
    std::vector<std::thread> threads;
    for (int i = 0; i < kWriters; ++i) {
        threads.emplace_back([&, i] { statuses[i] = sim.Post("/same", bodies[i], "text/plain").status; });
    }
    for (auto& t : threads) t.join();
    for (long s : statuses) EXPECT_EQ(s, 200);
    std::string stored = sim.Files().Read("same.post.txt");
    // Any of the ten may be written last, so the test asks only that the file equals one whole
    // body. Each body repeats a single letter, which makes a mixture match none.
    bool matchesOne = false;
    for (const auto& b : bodies) matchesOne |= stored == b;
    EXPECT_TRUE(matchesOne) << "stored " << stored.size() << " bytes starting with " << stored.substr(0, 1);
    for (const auto& entry : std::filesystem::directory_iterator(sim.Dir())) {
        EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
    }
}

// An exit while a large body is being written leaves neither the temporary
// file nor a part of the body; the file it would have replaced stays.
TEST(PostFile, ExitDuringALargeWriteLeavesNoTrace) {
    struct Exit {
        std::string what;
        std::function<void(Simulator&)> ask;
        // Ctrl-C counts as a normal end with 0; a signal gives 128 plus its number, so 143 for
        // SIGTERM.
        int code;
    };
    const Exit exits[] = {
        {"Ctrl-C", [](Simulator& sim) { sim.SendKeys("\x03"); }, 0},
        {"SIGTERM", [](Simulator& sim) { sim.Signal(SIGTERM); }, 128 + SIGTERM},
        {"SIGUSR1", [](Simulator& sim) { sim.Signal(SIGUSR1); }, 128 + SIGUSR1},
    };
    // 100 MiB keeps the write going long enough to be caught halfway.
    const std::string body(100 << 20, 'b');
    for (const auto& exit : exits) {
        // Each exit ends the process, so every round starts a new simulator with the old file in
        // place.
        Simulator sim({.files = {{"store/big.post.txt", "old"}}});
        // The result is ignored, since the exit may cut the connection. The thread uses sim and
        // body by reference and must be joined before they go.
        std::thread writer([&] { sim.Post("/store/big", body, "text/plain", {.timeoutMs = 60000}); });
        // This must not become an ASSERT: returning early would destroy a thread not yet joined,
        // which ends the whole test program.
        EXPECT_TRUE(sim.FreezeWhenCreated("store", ".tmp-")) << exit.what;
        // The exit is asked for while the program is frozen, so it is already waiting when Resume
        // lets the write go on.
        exit.ask(sim);
        sim.Resume();
        EXPECT_EQ(sim.WaitExit(), exit.code) << exit.what;
        writer.join();
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(sim.Dir() + "/store")) {
            names.push_back(e.path().filename().string());
        }
        // Comparing the full listing catches a leftover under any name, not just one with ".tmp-".
        EXPECT_EQ(names, std::vector<std::string>{"big.post.txt"}) << exit.what;
        EXPECT_EQ(sim.Files().Read("store/big.post.txt"), "old") << exit.what;
    }
}

// A write that fails at the file size limit (as on a full disk) is answered
// 500 and leaves the earlier file whole.
TEST(PostFile, FailedWriteAtTheSizeLimitKeepsTheEarlierFile) {
    Simulator sim({.files = {{"store/doc.post.txt", "earlier"}}});
    rlimit limit{256 * 1024, 256 * 1024};
    // The limit is set on the running simulator, not on the test process. Without it the post
    // would succeed, hence the ASSERT.
    ASSERT_EQ(::prlimit(sim.Pid(), RLIMIT_FSIZE, &limit, nullptr), 0);
    // The body is 1 MiB against a limit of 256 KiB, so the write fails partway and not at its
    // first byte.
    auto r = sim.Post("/store/doc", std::string(1 << 20, 'x'), "text/plain");
    // Passing the limit also raises SIGXFSZ, which by default ends a process, so getting an answer
    // shows that the simulator survives it.
    EXPECT_EQ(r.status, 500);
    EXPECT_NE(r.body.find("File too large"), std::string::npos) << r.body;
    EXPECT_EQ(sim.Files().Read("store/doc.post.txt"), "earlier");
    for (const auto& e : std::filesystem::directory_iterator(sim.Dir() + "/store")) {
        EXPECT_EQ(e.path().filename().string(), "doc.post.txt");
    }
}
