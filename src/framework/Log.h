#pragma once
// The log: every line goes to the console and then to the day's file
// "<folder>/yyyy-MM-dd.log", whole, in one order on both. Write returns once
// its line is in both, or throws the error that writing it met; the console
// has the line even when only the file failed.
//
// Under load many threads log at once. The first caller that finds no writer
// becomes it and writes every line queued by then with one write to each
// output; the others wait until their line is written (looking for a few
// microseconds before they sleep, as a batch takes about that long). The file is opened
// afresh at the next line after a failed open, after it was deleted or
// renamed, and on a new day; a line cut short (disk full) leaves the next one
// on a line of its own.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/FileWatch.h"

namespace Tarnwick::Modules {

class DayLog {
public:
    // The local date now, "yyyy-MM-dd".
    using DateSource = std::function<std::string()>;

    DayLog(int consoleFd, std::string folder, DateSource today = LocalDate);
    ~DayLog();
    DayLog(const DayLog&) = delete;
    DayLog& operator=(const DayLog&) = delete;

    // Creates the folder when it is missing and opens today's file; throws
    // when either fails.
    void Open();
    // One line, ending in a line feed.
    void Write(std::string_view line);
    // Makes sure the open file is today's and still in the folder.
    void CheckLogFile();
    // Forgets the open file: the next line opens the day's file again.
    void Reopen();

    // The log of the process: standard output and ".log".
    static DayLog& Instance();
    static std::string LocalDate();

private:
    struct Pending {
        std::string_view line;
        std::exception_ptr error;
    };
    // What one write of a batch reached: bytes written and, if it stopped
    // short, why.
    struct Outcome {
        std::size_t written = 0;
        std::exception_ptr error;
    };

    void WriteBatch();
    void CheckFileLocked();
    static Outcome WriteOut(int fd, bool& midLine, std::string_view text, const char* what);

    const int consoleFd_;
    const std::string folder_;
    const DateSource today_;

    // The queue of lines waiting for a writer.
    std::mutex queueMutex_;
    std::condition_variable written_;
    std::vector<Pending*> queue_;
    std::uint64_t queued_ = 0;        // lines queued so far
    std::uint64_t writtenCount_ = 0;  // of these, lines written (or failed)
    bool writing_ = false;
    std::atomic<std::uint64_t> batches_{0};  // batches written, for the look before a wait
    static constexpr std::chrono::microseconds kLook{4};

    // The log lock: the outputs, and the batch being written.
    std::mutex outputMutex_;
    std::vector<Pending*> batch_;
    std::string text_;
    int fileFd_ = -1;
    std::string date_;           // whose file is open; empty when none is
    bool reopen_ = false;        // open the day's file again at the next line
    bool orphaned_ = false;      // the open file lost its name and the day's file could not be opened
    Platform::FileWatch watch_;  // of the open file
    bool consoleMidLine_ = false;
    bool fileMidLine_ = false;
};

}  // namespace Tarnwick::Modules
