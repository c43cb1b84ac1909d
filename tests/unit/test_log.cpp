/*
 * Checks that lines logged by several threads through ModuleBase::Log come out identically on
 * standard output and in the day's log file. Standard output is pointed at a file on descriptor
 * level while the threads run and is then restored. The captured text is compared with what the
 * log file gained since the test began, and the lines are then checked one by one for each
 * thread's own order. The log path is relative, so the working directory has to be changed before
 * StaticInit.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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
    auto dir = std::filesystem::temp_directory_path() / ("tarnwick-log-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::filesystem::current_path(dir);
    ModuleBase::StaticInit();

    std::time_t now = std::time(nullptr);
    std::tm tm {};
    localtime_r(&now, &tm);
    char date[16];
    std::strftime(date, sizeof date, "%Y-%m-%d", &tm);
    std::string logPath = std::string(".log/") + date + ".log";
    // The file may already hold lines, so only bytes past this size are compared. file_size throws
    // if the file is missing, so it must exist by now.
    auto logStart = std::filesystem::file_size(logPath);

    std::string outPath = (dir / "stdout.txt").string();
    // Text still buffered in stdio would otherwise be written after the redirection and land in
    // the captured file.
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
        // The jthread destructors join at the end of this block, so all 8 x 500 = 4,000 calls have
        // returned before standard output is restored.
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
    // The number expected next from each thread: after "t3 n0" and "t3 n1", next[3] is 2.
    std::vector<int> next(kThreads, 0);
    for (const auto& line : lines) {
        auto at = line.find("10.0.0.1 Test GET t");
        ASSERT_NE(at, std::string::npos) << line;
        int t = 0, n = 0;
        // The result counts converted numbers only, so a missing final dot would go unnoticed here
        // and is checked separately below.
        ASSERT_EQ(std::sscanf(line.c_str() + at, "10.0.0.1 Test GET t%d n%d.", &t, &n), 2) << line;
        ASSERT_TRUE(t >= 0 && t < kThreads) << line;
        EXPECT_EQ(n, next[t]) << line;
        next[t] = n + 1;
        EXPECT_EQ(line.back(), '.') << line;
    }
}
