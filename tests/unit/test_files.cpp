/*
 * Exercises the file helpers against the real file system: name handling, full writes, folder
 * listing, whole-file reads, and files written under a temporary name before they take their final
 * one. Most tests build their entries in a scratch folder, call a helper, then compare the
 * folder's names and contents. The tests that install a system call filter or exit in the middle
 * of a write run that part in a child process, and the parent inspects the folder afterwards.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

#include "ScratchFolder.h"
#include "platform/Files.h"

using namespace Tarnwick::Platform;

// A leading dot counts like any other, so ".hidden" leaves an empty name. A name without a dot
// comes back whole.
TEST(Files, WithoutExtensionCutsAtTheLastDot) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"7.json", "7"}, {"2024-01-02.log.txt", "2024-01-02.log"}, {"plain", "plain"}, {".hidden", ""}, {"a.", "a"},
    };
    for (auto [name, expected] : cases) EXPECT_EQ(WithoutExtension(name), expected) << name;
}

// A slash is added only when the first part is not empty and does not end in one. An absolute
// second part replaces the first, and an empty second part adds nothing, where the path operator
// of std::filesystem would leave a trailing slash.
TEST(Files, JoinPathPutsOneSlashBetween) {
    const std::tuple<std::string_view, std::string_view, std::string_view> cases[] = {
        {"Sales/Orders", "GetOrder", "Sales/Orders/GetOrder"},
        {"Sales/", "GetOrder", "Sales/GetOrder"},
        {"Sales", "", "Sales"},
        {"", "GetOrder", "GetOrder"},
        {"Sales", "/etc/key", "/etc/key"},
        {"uploads", ".png", "uploads/.png"},
        {"a//", "b", "a//b"},  // nothing else is normalised
    };
    for (auto [first, second, joined] : cases) EXPECT_EQ(JoinPath(first, second), joined) << first << " + " << second;
}

TEST(Files, WriteFullyWritesEverythingOrSaysWhyNot) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    // More than a pipe holds, so the writer waits for the reader.
    std::string bytes(1 << 20, 'x');
    std::string read;
    std::thread reader([&] {
        char buffer[65536];
        // A read gives 0 only after the write end is closed. The main thread must therefore close
        // it before joining, or this loop and the join would both wait forever.
        for (ssize_t n; (n = ::read(ends[0], buffer, sizeof buffer)) > 0;) read.append(buffer, n);
    });
    WriteResult result = WriteFully(ends[1], bytes);
    ::close(ends[1]);
    reader.join();
    ::close(ends[0]);
    EXPECT_EQ(result.written, bytes.size());
    EXPECT_EQ(result.error, 0);
    EXPECT_EQ(read, bytes);

    // Each write to this device fails with ENOSPC, which stands in for a full disk: nothing is
    // written and the error number is returned, not thrown.
    int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    result = WriteFully(full, "line\n");
    ::close(full);
    EXPECT_EQ(result.written, 0u);
    EXPECT_EQ(result.error, ENOSPC);
    EXPECT_EQ(WriteFully(-1, "line\n").error, EBADF);
}

TEST(Files, FolderEntriesFollowLinks) {
    namespace fs = std::filesystem;
    Testing::ScratchFolder scratch;
    const fs::path dir = scratch.Path();
    fs::create_directories(dir / "sub");
    std::ofstream(dir / "1.json") << "{}";
    fs::create_symlink("1.json", dir / "file-link");
    fs::create_symlink("sub", dir / "folder-link");
    // A link without a target is still reported, as neither file nor folder, so a caller has to
    // check the flags.
    fs::create_symlink("missing", dir / "dangling");

    std::vector<std::tuple<std::string, bool, bool>> seen;
    ForEachFolderEntry(dir.string(), [&](const FolderEntry& e) { seen.emplace_back(e.name, e.isFile, e.isFolder); });
    // A folder is read in no particular order, so the entries are sorted before they are compared.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::tuple<std::string, bool, bool>>{{"1.json", true, false},
                                                                      {"dangling", false, false},
                                                                      {"file-link", true, false},
                                                                      {"folder-link", false, true},
                                                                      {"sub", false, true}}));

    // Caught by hand because both the error code and the text are checked; the failure after the
    // call keeps a missing exception from passing unnoticed.
    try {
        ForEachFolderEntry((dir / "none").string(), [](const FolderEntry&) {});
        ADD_FAILURE() << "a missing folder was listed";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), ENOENT);
        EXPECT_NE(std::string(error.what()).find("Cannot list the folder '" + (dir / "none").string() + "'"),
                  std::string::npos);
    }
}

TEST(Files, ReadFileIfExistsTakesRegularFilesOnly) {
    namespace fs = std::filesystem;
    Testing::ScratchFolder scratch;
    const fs::path dir = scratch.Path();
    fs::create_directories(dir / "folder.json");
    std::ofstream(dir / "small.json") << "{\"a\": 1}";
    std::ofstream(dir / "empty.json");
    std::string large(200000, 'x');  // more than one read's worth
    std::ofstream(dir / "large.json") << large;
    fs::create_symlink("small.json", dir / "link.json");
    fs::create_symlink("missing", dir / "dangling.json");
    ASSERT_EQ(::mkfifo((dir / "pipe.json").c_str(), 0644), 0);  // no writer: opening it must not wait

    // An empty file gives an empty string, which differs from no value. No value covers what is
    // missing and what is not a regular file once links are followed; a path that goes through a
    // file, as in the last row, counts as missing too.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"small.json", "{\"a\": 1}"},    {"empty.json", ""},
        {"large.json", large},           {"link.json", "{\"a\": 1}"},
        {"missing.json", std::nullopt},  {"folder.json", std::nullopt},
        {"dangling.json", std::nullopt}, {"pipe.json", std::nullopt},
        {"small.json/x", std::nullopt},
    };
    for (const auto& [name, expected] : cases) EXPECT_EQ(ReadFileIfExists((dir / name).string()), expected) << name;
    EXPECT_EQ(ReadFileIfExists(""), std::nullopt);
    // A file whose size the system does not know ahead is read whole too.
    auto status = ReadFileIfExists("/proc/self/status");
    ASSERT_TRUE(status);
    // Files under /proc report a size of 0, so a read that trusted the reported size would come
    // back empty.
    EXPECT_NE(status->find("Name:"), std::string::npos);
}

namespace {

namespace fs = std::filesystem;

// A scratch folder with its entries' names in order.
struct ScratchFolder : Testing::ScratchFolder {
    const fs::path dir = Path();
    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

}  // namespace

TEST(StagedFile, TakesItsNameInOneStepOrNotAtAll) {
    ScratchFolder scratch;
    std::ofstream(scratch.dir / "1.json") << "earlier";
    fs::create_directory(scratch.dir / "2.json");
    Folder folder(scratch.dir.string());
    {
        StagedFile file(folder, "new");
        file.Write("whole ");
        file.Write("text");
        ASSERT_EQ(scratch.Names().size(), 3u);  // the temporary name beside the two
        // The temporary name sorts first because "." comes before the digits. Searching backwards
        // from position 0 can match only at the start, so this tests the prefix.
        EXPECT_EQ(scratch.Names().front().rfind(".tmp-", 0), 0u);
        // A refused name leaves the staged text intact: the same object is refused twice and then
        // placed as 3.json with both writes in it.
        EXPECT_FALSE(file.CreateAs("1.json"));  // a file has the name
        EXPECT_FALSE(file.CreateAs("2.json"));  // a folder has it
        EXPECT_TRUE(file.CreateAs("3.json"));
    }
    EXPECT_EQ(scratch.Names(), (std::vector<std::string>{"1.json", "2.json", "3.json"}));
    EXPECT_EQ(scratch.Read("1.json"), "earlier");
    EXPECT_EQ(scratch.Read("3.json"), "whole text");
    {
        StagedFile file(folder, "replacement");
        file.Write("new");
        file.Replace("1.json");
    }
    EXPECT_EQ(scratch.Read("1.json"), "new");
    {
        StagedFile file(folder, "dropped");
        file.Write("never placed");
    }
    // The file that was never placed is gone with its object, and no temporary name is left.
    EXPECT_EQ(scratch.Names(), (std::vector<std::string>{"1.json", "2.json", "3.json"}));
    // A file cannot be renamed over a folder, so replacing throws. The object is destroyed before
    // the scratch folder, being declared after it.
    StagedFile onto(folder, scratch.dir.string() + "/2.json");
    EXPECT_THROW(onto.Replace("2.json"), std::runtime_error);
}

// Some file systems (shared folders of virtual machines, several user-space
// ones) have neither the no-replace rename nor links: there the name is
// still taken when free and refused when taken.
TEST(StagedFileDeathTest, TakesItsNameWithoutNoReplaceRenameOrLinks) {
#if defined(__x86_64__)
    ScratchFolder scratch;
    std::ofstream(scratch.dir / "1.json") << "earlier";
    // Runs in a child process, since an installed filter cannot be removed. The two numbers in a
    // jump are the instructions to skip when equal and when not: a call that is not renameat2
    // skips 1, past the EINVAL answer, to the linkat check. Other calls, plain rename among them,
    // stay allowed.
    auto withoutThem = [&] {
        // As such a file system answers: renameat2 with a flag EINVAL, linkat EPERM.
        sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_renameat2, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EINVAL),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_linkat, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
        // An unprivileged process must give up gaining privileges before it may install a filter.
        // Exit code 2 tells a failed setup from a failed check, which exits with 1.
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
            _exit(2);
        }
        Folder folder(scratch.dir.string());
        StagedFile file(folder, "new");
        file.Write("whole");
        bool taken = file.CreateAs("1.json");
        bool free = file.CreateAs("2.json");
        // Skips the destructors, so the child does not remove the scratch folder that the parent
        // checks next. It also means that CreateAs itself must have left no temporary name behind.
        _exit(!taken && free ? 0 : 1);
    };
    EXPECT_EXIT(withoutThem(), ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(scratch.Names(), (std::vector<std::string>{"1.json", "2.json"}));
    EXPECT_EQ(scratch.Read("1.json"), "earlier");
    EXPECT_EQ(scratch.Read("2.json"), "whole");
#else
    GTEST_SKIP() << "the system call filter is written for x86-64";
#endif
}

TEST(StagedFile, FolderIdentityIsTheSameByEveryPath) {
    ScratchFolder scratch;
    fs::create_directory(scratch.dir / "real");
    fs::create_directory_symlink("real", scratch.dir / "link");
    // The three objects reach one folder directly, through a link, and through a path with a
    // doubled slash and a final dot. Identity must therefore not depend on the spelling.
    Folder real((scratch.dir / "real").string()), link((scratch.dir / "link").string()),
        spelled(scratch.dir.string() + "//real/.");
    EXPECT_EQ(real.Identity(), link.Identity());
    EXPECT_EQ(real.Identity(), spelled.Identity());
    EXPECT_NE(real.Identity(), Folder(scratch.dir.string()).Identity());
    EXPECT_THROW(Folder((scratch.dir / "none").string()), std::system_error);
}

TEST(StagedFileDeathTest, ExitCleanupRemovesTheWritesInProgress) {
    ScratchFolder scratch;
    auto exitMidWrite = [&] {
        Folder folder(scratch.dir.string());
        StagedFile first(folder, "a");
        StagedFile second(folder, "b");
        first.Write("part of a body");
        // Both objects are still alive here and _exit runs no destructors, so an empty folder is
        // the work of this call alone. The second file, never written to, must go as well.
        RemoveTemporaryFiles();
        _exit(scratch.Names().empty() ? 0 : 1);
    };
    EXPECT_EXIT(exitMidWrite(), ::testing::ExitedWithCode(0), "");
    EXPECT_TRUE(scratch.Names().empty());
}
