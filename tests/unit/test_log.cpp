#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ScratchFolder.h"
#include "framework/Log.h"
#include "framework/ModuleBase.h"

using namespace Tarnwick;
using namespace Tarnwick::Modules;

namespace {

std::string ReadFrom(const std::string& path, std::uintmax_t offset) {
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace

// Many threads logging at once: every line reaches both outputs whole, in the
// same order on both, and each thread's lines in the order it logged them
// (a call returns only once its line is written).
TEST(ModuleLog, ConcurrentLinesAreWholeAndInTheSameOrderOnBothOutputs) {
    Testing::ScratchFolder folder(Testing::ScratchFolder::Mode::Enter);
    const std::filesystem::path dir = folder.Path();
    // The process's log may have started in another test's folder: start it here.
    ModuleBase::StaticInit();
    DayLog::Instance().Reopen();
    DayLog::Instance().Open();

    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char date[16];
    std::strftime(date, sizeof date, "%Y-%m-%d", &tm);
    std::string logPath = std::string(".log/") + date + ".log";
    auto logStart = std::filesystem::file_size(logPath);

    std::string outPath = (dir / "stdout.txt").string();
    std::fflush(stdout);
    int saved = ::dup(STDOUT_FILENO);
    int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(out, 0);
    ::dup2(out, STDOUT_FILENO);
    ::close(out);

    constexpr int kThreads = 8, kLines = 500;
    IncomingRequest::Data data;
    data.method = "get";
    data.target = "/x";
    data.host = "localhost";
    data.remoteAddress = "10.0.0.1";
    IncomingRequest request(std::move(data));
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < kLines; ++i) {
                    ModuleBase::Log(request, "Test", "t" + std::to_string(t) + " n" + std::to_string(i));
                }
            });
        }
    }
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);

    std::string console = ReadFrom(outPath, 0);
    EXPECT_EQ(console, ReadFrom(logPath, logStart));
    auto lines = Lines(console);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
    std::vector<int> next(kThreads, 0);
    for (const auto& line : lines) {
        auto at = line.find("10.0.0.1 Test GET t");
        ASSERT_NE(at, std::string::npos) << line;
        int t = 0, n = 0;
        ASSERT_EQ(std::sscanf(line.c_str() + at, "10.0.0.1 Test GET t%d n%d.", &t, &n), 2) << line;
        ASSERT_TRUE(t >= 0 && t < kThreads) << line;
        EXPECT_EQ(n, next[t]) << line;
        next[t] = n + 1;
        EXPECT_EQ(line.back(), '.') << line;
    }
}

namespace {

// A log of its own in a fresh folder, its console a file beside it, and a
// date the case sets.
class DayLogCase : public ::testing::Test {
protected:
    void SetUp() override {
        consoleFd = ::open((dir + "/console").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        ASSERT_GE(consoleFd, 0);
        log = std::make_unique<DayLog>(consoleFd, dir + "/.log", [this] { return date; });
    }
    void TearDown() override {
        log.reset();
        ::close(consoleFd);
    }
    std::string Console() const { return ReadFrom(dir + "/console", 0); }
    std::string File(const std::string& day = "2024-05-01") const { return ReadFrom(dir + "/.log/" + day + ".log", 0); }

    Testing::ScratchFolder folder;
    const std::string dir = folder.Path();
    std::string date = "2024-05-01";
    int consoleFd = -1;
    std::unique_ptr<DayLog> log;
};

// Lets writes to regular files stop at `limit` bytes with EFBIG, as a full
// disk stops them, for as long as it lives.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t limit) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        oldHandler_ = ::signal(SIGXFSZ, SIG_IGN);
        rlimit lower{limit, saved_.rlim_max};
        ::setrlimit(RLIMIT_FSIZE, &lower);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        ::signal(SIGXFSZ, oldHandler_);
    }

private:
    rlimit saved_{};
    sighandler_t oldHandler_;
};

}  // namespace

TEST_F(DayLogCase, LinesGoToTheConsoleAndTheDaysFileAndANewDayStartsANewFile) {
    log->Open();
    EXPECT_EQ(File(), "");  // created at start, empty
    log->Write("one\n");
    date = "2024-05-02";
    log->Write("two\n");
    EXPECT_EQ(Console(), "one\ntwo\n");
    EXPECT_EQ(File("2024-05-01"), "one\n");
    EXPECT_EQ(File("2024-05-02"), "two\n");
}

// A failed open costs only the lines written while it fails: the next line
// tries again. The console has every line.
TEST_F(DayLogCase, FailedOpenIsTriedAgainAtTheNextLine) {
    log->Open();
    std::filesystem::remove_all(dir + "/.log");
    std::filesystem::create_directories(dir + "/.log/2024-05-02.log");  // a folder in the file's way
    date = "2024-05-02";
    EXPECT_THROW(log->Write("lost\n"), std::runtime_error);
    EXPECT_THROW(log->Write("lost again\n"), std::runtime_error);
    std::filesystem::remove(dir + "/.log/2024-05-02.log");
    log->Write("back\n");
    EXPECT_EQ(File("2024-05-02"), "back\n");
    EXPECT_EQ(Console(), "lost\nlost again\nback\n");
}

// A file deleted or renamed while the log runs is noticed at the next line,
// which opens the day's file afresh. Without its folder the log keeps the
// deleted file (the lines reach only the console) and opens the day's file
// again once the folder is back.
TEST_F(DayLogCase, DeletedOrRenamedFileIsOpenedAfreshAndADeletedFolderOnceItIsBack) {
    // The system's notice of a change reaches the log's watch a moment later.
    auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); };
    log->Open();
    log->Write("one\n");
    std::filesystem::remove(dir + "/.log/2024-05-01.log");
    settle();
    log->Write("two\n");
    EXPECT_EQ(File(), "two\n");

    std::filesystem::rename(dir + "/.log/2024-05-01.log", dir + "/.log/old.txt");
    settle();
    log->Write("three\n");
    EXPECT_EQ(File(), "three\n");
    EXPECT_EQ(ReadFrom(dir + "/.log/old.txt", 0), "two\n");

    std::filesystem::remove_all(dir + "/.log");
    settle();
    log->Write("four\n");
    EXPECT_FALSE(std::filesystem::exists(dir + "/.log"));
    std::filesystem::create_directory(dir + "/.log");
    log->Write("five\n");
    EXPECT_EQ(File(), "five\n");
    EXPECT_EQ(Console(), "one\ntwo\nthree\nfour\nfive\n");
}

// A write cut short (the disk is full) fails that line, and the next line
// starts on a line of its own, on the console and in the file alike. A line
// that did not reach the console whole is not written to the file.
TEST_F(DayLogCase, LineCutShortLeavesTheNextOnALineOfItsOwn) {
    log->Open();
    log->Write("first line\n");
    {
        // The console and the file hold the same bytes so far: both stop 4 bytes on.
        FileSizeLimit limit(std::filesystem::file_size(dir + "/console") + 4);
        EXPECT_THROW(log->Write("second line\n"), std::runtime_error);
    }
    log->Write("third line\n");
    EXPECT_EQ(Console(), "first line\nseco\nthird line\n");
    EXPECT_EQ(File(), "first line\nthird line\n");

    // Only the file cut short: the console has the line whole.
    ::close(consoleFd);
    consoleFd = ::open("/dev/null", O_WRONLY);
    log = std::make_unique<DayLog>(consoleFd, dir + "/.log", [this] { return date; });
    log->Open();
    {
        FileSizeLimit limit(std::filesystem::file_size(dir + "/.log/2024-05-01.log") + 3);
        EXPECT_THROW(log->Write("fourth line\n"), std::runtime_error);
    }
    log->Write("fifth line\n");
    EXPECT_EQ(File(), "first line\nthird line\nfou\nfifth line\n");

    // A new writer over a file that ends inside a line starts on a line of its own too.
    {
        FileSizeLimit limit(std::filesystem::file_size(dir + "/.log/2024-05-01.log") + 2);
        EXPECT_THROW(log->Write("sixth line\n"), std::runtime_error);
    }
    log = std::make_unique<DayLog>(consoleFd, dir + "/.log", [this] { return date; });
    log->Write("seventh line\n");
    EXPECT_EQ(File(), "first line\nthird line\nfou\nfifth line\nsi\nseventh line\n");
}

// A console that fails fails the line, which then does not reach the file either.
TEST_F(DayLogCase, FailingConsoleFailsTheLineAndKeepsItOutOfTheFile) {
    int full = ::open("/dev/full", O_WRONLY);
    if (full < 0) GTEST_SKIP() << "no /dev/full";
    DayLog failing(full, dir + "/.log", [this] { return date; });
    failing.Open();
    EXPECT_THROW(failing.Write("line\n"), std::runtime_error);
    EXPECT_EQ(File(), "");
    ::close(full);
}
