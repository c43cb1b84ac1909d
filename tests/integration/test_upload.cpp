// Base64 content of a JSON property, decoded and stored as a file.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Simulator.h"

using namespace Testing;

namespace {

// Packs three bytes into a 24-bit value and emits four 6-bit symbols, so "foo" becomes "Zm9v". A
// tail of one byte ends in "==" and a tail of two in "=". Empty input gives empty text.
std::string Encode(const std::string& bytes) {
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    text.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        // The cast to unsigned char matters: where char is signed, a byte such as 0x89 would be
        // sign-extended and set bits above the 24 in use.
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 2]);
        text += alphabet[v >> 18 & 63];
        text += alphabet[v >> 12 & 63];
        text += i + 1 < bytes.size() ? alphabet[v >> 6 & 63] : '=';
        text += i + 2 < bytes.size() ? alphabet[v & 63] : '=';
    }
    return text;
}

// The seed is fixed by the caller, so a failing run can be repeated with the same bytes. Each draw
// keeps its low eight bits, which means NUL and bytes above 0x7F turn up as well.
std::string RandomBytes(std::size_t size, unsigned seed) {
    std::mt19937 gen(seed);
    std::string bytes(size, '\0');
    for (auto& c : bytes) c = static_cast<char>(gen());
    return bytes;
}

std::string Json(int status, const std::string& message) {
    return "{ \"status\": " + std::to_string(status) + ", \"message\": \"" + message + "\" }\n";
}

// Each rule reads path=data property;name property;extension. The empty path stands for the root,
// which is why posting data and name to / yields top.bin. The unclosed parenthesis in the last
// rule is deliberate, for the test that needs an invalid pattern.
const char* kKey =
    "' uploads: the usual form\n"
    "uploads=image;fileName;png\n"
    "=data;name;bin\n"
    "blocked=data;name;bin\n"
    "broken=img(;name;bin\n";

// Every answer is JSON, whatever the client accepts.
HttpOptions Html() { return {.headers = {{"Accept", "text/html"}}}; }

}  // namespace

TEST(Upload, StoresDecodedBytesAndAnswersInJson) {
    Simulator sim({.files = {{"base64.key", kKey}}});
    // The explicit length of 10 keeps the embedded NUL and the 0xFF after it; without it the
    // string would end at the NUL. Ten bytes also leave a tail of one, so the encoded text carries
    // "==" padding.
    const std::string bytes = std::string("\x89PNG\r\n\x1A\n\0\xFF", 10);
    auto r = sim.Post("/uploads", "{\"fileName\": \"cat\", \"image\": \"" + Encode(bytes) + "\"}", "application/json",
                      Html());
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.ContentType(), "application/json");
    EXPECT_EQ(r.body, Json(200, "JsonBase64UploadModule: \\u0027cat.png\\u0027 has been written."));
    EXPECT_EQ(sim.Files().Read("uploads/cat.png"), bytes);
    EXPECT_TRUE(sim.WaitForLog("JsonBase64UploadModule POST /uploads returns 200(OK)"));

    // A second upload replaces the file.
    r = sim.Post("/uploads", "{\"image\":\"AAEC\",\"fileName\":\"cat\"}", "application/json");
    EXPECT_EQ(r.status, 200);
    // "AAEC" decodes to the bytes 0, 1, 2. These are fewer than the ten stored before, so
    // leftovers of the first upload would show up here.
    EXPECT_EQ(sim.Files().Read("uploads/cat.png"), std::string("\0\1\2", 3));
}

TEST(Upload, FileNames) {
    Simulator sim({.files = {{"base64.key", kKey}}});
    struct Case {
        std::string path;
        std::string body;
        std::string file;
        std::string named;  // the name in the message
    };
    // With no name property the data property's own name is used, giving image.png, while an empty
    // name leaves just the extension. The message drops the folders of the name. The literals with
    // \xFF are split because a following b would be read as another hex digit of the escape.
    const Case cases[] = {
        {"/uploads", R"({"image": "Zm9v"})", "uploads/image.png", "image.png"},
        {"/uploads", R"({"image": "Zm9v", "fileName": ""})", "uploads/.png", ".png"},
        {"/uploads", R"({"image": "Zm9v", "fileName": "a/b/deep"})", "uploads/a/b/deep.png", "deep.png"},
        {"/uploads", R"({"image": "", "fileName": "empty"})", "uploads/empty.png", "empty.png"},
        {"/", R"({"name": "top", "data": "Zm9v"})", "top.bin", "top.bin"},
        // A value with a line break is passed over for a later one that is base64.
        {"/uploads", "{\"image\": \"Zm\n9v\", \"x\": {\"image\": \"Zm9v\"}, \"fileName\": \"later\"}",
         "uploads/later.png", "later.png"},
        // Bodies that are not ASCII are read as their UTF-8 text.
        {"/uploads", "{\"image\":\xC2\xA0\"Zm9v\", \"fileName\": \"caf\xC3\xA9\"}", "uploads/caf\xC3\xA9.png",
         "caf\xC3\xA9.png"},
        {"/uploads",
         "{\"image\": \"Zm9v\", \"fileName\": \"a\xFF"
         "b\"}",
         "uploads/a\xEF\xBF\xBD"
         "b.png",
         "a\xEF\xBF\xBD"
         "b.png"},
    };
    for (const auto& c : cases) {
        auto r = sim.Post(c.path, c.body, "application/json");
        EXPECT_EQ(r.status, 200) << c.body;
        EXPECT_EQ(r.body, Json(200, "JsonBase64UploadModule: \\u0027" + c.named + "\\u0027 has been written."));
        // All cases share one simulator, but each expects a different path, so a file left by an
        // earlier case cannot satisfy this check.
        ASSERT_TRUE(sim.Files().Exists(c.file)) << c.file;
        // An empty data value is valid and creates an empty file; the other cases all carry
        // "Zm9v", which is "foo".
        EXPECT_EQ(sim.Files().Read(c.file), c.file.ends_with("empty.png") ? "" : "foo") << c.file;
    }
}

TEST(Upload, BadRequests) {
    Simulator sim({.files = {{"base64.key", kKey}}});
    struct Case {
        std::string method;
        // nullopt sends no body at all, and the answer then depends on the method: POST complains
        // about the content, GET about the missing property.
        std::optional<std::string> body;
        std::string message;
    };
    const std::string missing = "Missing \\u0027image\\u0027 property.";
    // Two kinds of refusal are told apart. Text made of Base64 characters but of the wrong length,
    // such as the three characters of "Zm9" or "Zg=", is an incorrect string. A value with a blank
    // or backslash, or without quotes, does not count as the property at all. In the last case the
    // payload bits of E0 80 A0 add up to 0x20, a blank, if the overlong form is accepted.
    const Case cases[] = {
        {"POST", std::nullopt, "Post content is invalid or missing."},
        {"GET", std::nullopt, missing},
        {"POST", R"({"image": "Zm9", "fileName": "short"})", "Incorrect Base64 string."},
        {"POST", R"({"image": "Zg=", "fileName": "padded"})", "Incorrect Base64 string."},
        {"POST", R"({"image": "Zm 9v", "fileName": "blank"})", missing},
        {"POST", R"({"image": "Zm\/9v", "fileName": "escaped"})", missing},
        {"POST", R"({"image": 12, "fileName": "number"})", missing},
        {"POST", R"({"picture": "Zm9v"})", missing},
        // An ill-formed sequence reads as U+FFFD, not as the blank a careless
        // decoder makes of it.
        {"POST", "{\"image\":\xE0\x80\xA0\"Zm9v\"}", missing},
    };
    for (const auto& c : cases) {
        auto r = sim.Request(c.method, "/uploads", {.headers = {{"Accept", "text/xml"}}, .body = c.body});
        EXPECT_EQ(r.status, 400) << c.method << " " << c.body.value_or("(none)");
        EXPECT_EQ(r.ContentType(), "application/json");
        EXPECT_EQ(r.body, Json(400, c.message)) << c.body.value_or("(none)");
    }
    // Names that leave the working directory, or that a NUL would cut short.
    for (const std::string& name :
         std::vector<std::string>{"/tmp/abs", "../up", "a/../../up", std::string("up\0x", 4)}) {
        auto r = sim.Post("/uploads", "{\"image\": \"Zm9v\", \"fileName\": \"" + name + "\"}", "application/json");
        EXPECT_EQ(r.status, 400) << name;
        EXPECT_EQ(r.ContentType(), "application/json");
    }
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(sim.Dir()).parent_path() / "up.png"));
    // The folder must be absent too: a refused request may not create directories on its way to
    // failing.
    EXPECT_FALSE(sim.Files().Exists("uploads"));
    EXPECT_FALSE(sim.Files().Exists("a"));
}

TEST(Upload, OtherMethodsStoreLikePost) {
    Simulator sim({.files = {{"base64.key", kKey}}});
    for (const char* method : {"PUT", "PATCH"}) {
        // The method doubles as the file name, so PATCH cannot pass on the file that PUT stored.
        auto r = sim.Request(method, "/uploads",
                             {.headers = {{"Content-Type", "application/json"}},
                              .body = std::string(R"({"image": "Zm9v", "fileName": ")") + method + "\"}"});
        EXPECT_EQ(r.status, 200) << method;
        EXPECT_EQ(sim.Files().Read(std::string("uploads/") + method + ".png"), "foo");
    }
}

TEST(Upload, FailuresOfTheFileSystemAndThePattern) {
    // Two obstacles are laid out beforehand: blocked is a plain file where a folder is needed, and
    // uploads/dir.png is a folder where the file should go.
    Simulator sim({.files = {{"base64.key", kKey}, {"blocked", "a file"}, {"uploads/dir.png/x", ""}}});
    auto r = sim.Post("/blocked", R"({"data": "Zm9v", "name": "n"})", "application/json", Html());
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.ContentType(), "application/json");
    EXPECT_EQ(sim.Files().Read("blocked"), "a file");
    r = sim.Post("/uploads", R"({"image": "Zm9v", "fileName": "dir"})", "application/json");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.ContentType(), "application/json");
    // A property name that is no valid pattern reaches the dispatcher.
    r = sim.Post("/broken", R"({"img(": "Zm9v"})", "application/json");
    EXPECT_EQ(r.status, 500);
    // Walks the whole tree after the three failures, since a leftover temporary file could lie in
    // any folder.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(sim.Dir())) {
        EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
    }
}

TEST(Upload, ListedPathsOnlyWithoutKeyFile) {
    Simulator sim;
    // Without base64.key the body goes on to the post-file module.
    auto r = sim.Post("/uploads", R"({"image": "Zm9v"})", "application/json");
    EXPECT_EQ(r.status, 200);
    // Status 200 alone would not show which module answered; the files left behind do.
    EXPECT_FALSE(sim.Files().Exists("uploads/image.png"));
    EXPECT_TRUE(sim.Files().Exists("uploads.post.json"));
}

TEST(Upload, LargeUploadIsWrittenByteExact) {
    Simulator sim({.files = {{"base64.key", kKey}}});
    // 12 MiB is divisible by three, so the extra byte forces padding at the very end: 12582913
    // bytes become 16777220 characters.
    const std::string bytes = RandomBytes(12 * 1024 * 1024 + 1, 7);
    auto r = sim.Post("/uploads", "{\"fileName\": \"big\", \"image\": \"" + Encode(bytes) + "\"}", "application/json",
                      {.timeoutMs = 60000});
    EXPECT_EQ(r.status, 200) << r.error;
    ASSERT_TRUE(sim.Files().Exists("uploads/big.png"));
    // Compared with == inside EXPECT_TRUE so that a mismatch does not print megabytes of binary
    // data.
    EXPECT_TRUE(sim.Files().Read("uploads/big.png") == bytes);
}

TEST(Upload, ConcurrentUploadsOfOneFileNeverMix) {
    Simulator sim({.files = {{"base64.key", kKey}}});
    constexpr int kWriters = 10;
    std::vector<std::string> contents;
    std::vector<std::string> bodies;
    for (int i = 0; i < kWriters; ++i) {
        // Both length and seed vary with i, so no two contents are equal and the stored file can
        // match at most one of them.
        contents.push_back(RandomBytes(1024 * 1024 + static_cast<std::size_t>(i), static_cast<unsigned>(i)));
        bodies.push_back("{\"image\": \"" + Encode(contents.back()) + "\", \"fileName\": \"same\"}");
    }
    // Sized before the threads start: each thread writes its own element, so no lock is needed and
    // nothing is reallocated under them.
    std::vector<long> statuses(kWriters);
    std::vector<std::thread> threads;
    for (int i = 0; i < kWriters; ++i) {
        threads.emplace_back(
            [&, i] { statuses[i] = sim.Post("/uploads", bodies[i], "application/json", {.timeoutMs = 60000}).status; });
    }
    for (auto& t : threads) t.join();
    for (long s : statuses) EXPECT_EQ(s, 200);
    std::string stored = sim.Files().Read("uploads/same.png");
    int matches = 0;
    for (const auto& c : contents) matches += stored == c;
    // Any one writer may win, but a file blended from several would match none and give 0.
    EXPECT_EQ(matches, 1) << "stored " << stored.size() << " bytes";
    for (const auto& entry : std::filesystem::directory_iterator(sim.Dir() + "/uploads")) {
        EXPECT_EQ(entry.path().filename().string(), "same.png");
    }
}

// Ctrl-\ while a large upload is being stored leaves no temporary file and no
// part of the upload.
TEST(Upload, QuitDuringALargeUploadLeavesNoTrace) {
    // The keep file makes the uploads folder exist before the watch on it begins, and is the one
    // name expected at the end.
    Simulator sim({.files = {{"base64.key", kKey}, {"uploads/keep", ""}}});
    std::string body = R"({"fileName": "big", "image": ")";
    // "QUJD" is "ABC"; 25 << 20 repeats make 100 MiB of text, or 75 MiB decoded, so that storing
    // takes long enough to be interrupted.
    for (int i = 0; i < (25 << 20); ++i) body += "QUJD";
    body += "\"}";
    // Posting blocks, so it needs its own thread. Its result is ignored because the server quits
    // during the request. The body is captured by reference and must outlive the join.
    std::thread writer([&] { sim.Post("/uploads", body, "application/json", {.timeoutMs = 60000}); });
    // The order matters: the process is frozen once the temporary file appears, the key is sent
    // while it stands still, and resuming lets it meet the key with the upload unfinished.
    EXPECT_TRUE(sim.FreezeWhenCreated("uploads", ".tmp-"));
    sim.SendKeys("\x1c");
    sim.Resume();
    EXPECT_EQ(sim.WaitExit(), 0);
    writer.join();
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(sim.Dir() + "/uploads")) {
        names.push_back(e.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"keep"});
}

// An upload that fails at the file size limit (as on a full disk) is
// answered 500 and leaves the earlier file whole.
TEST(Upload, FailedWriteAtTheSizeLimitKeepsTheEarlierFile) {
    Simulator sim({.files = {{"base64.key", kKey}, {"uploads/pic.png", "earlier"}}});
    // Soft and hard limit are both 256 KiB, a quarter of the 1 MiB upload, so the write fails
    // partway through.
    rlimit limit{256 * 1024, 256 * 1024};
    // The limit is set on the simulator's process, not on the test's. Crossing it raises SIGXFSZ,
    // which by default ends a process, so getting an answer at all shows that the server survives
    // the signal.
    ASSERT_EQ(::prlimit(sim.Pid(), RLIMIT_FSIZE, &limit, nullptr), 0);
    auto r = sim.Post("/uploads", R"({"fileName": "pic", "image": ")" + Encode(RandomBytes(1 << 20, 3)) + "\"}",
                      "application/json");
    EXPECT_EQ(r.status, 500);
    EXPECT_NE(r.body.find("File too large"), std::string::npos) << r.body;
    EXPECT_EQ(sim.Files().Read("uploads/pic.png"), "earlier");
    for (const auto& e : std::filesystem::directory_iterator(sim.Dir() + "/uploads")) {
        EXPECT_EQ(e.path().filename().string(), "pic.png");
    }
}
