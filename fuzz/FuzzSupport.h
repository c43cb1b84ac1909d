#pragma once
// Shared set-up of the fuzz targets: a scratch working directory with a small
// data set for every module, and standard output silenced (the log writes a
// line per answer there; libFuzzer reports on standard error).
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace FuzzSupport {

inline void WriteFile(const std::string& path, const std::string& content) {
    auto parent = std::filesystem::path(path).parent_path();
    if (!parent.empty()) std::filesystem::create_directories(parent);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// Makes a fresh folder under the temporary directory the working directory and
// removes it at exit. Paths given to libFuzzer must then be absolute.
inline std::string EnterScratchDirectory(const std::map<std::string, std::string>& files = {}) {
    // Memory-backed when possible: a disk file system flushes every truncated
    // file on close, which makes rewriting key files slow.
    std::filesystem::path temp = std::filesystem::is_directory("/dev/shm") ? std::filesystem::path("/dev/shm")
                                                                           : std::filesystem::temp_directory_path();
    std::string base = (temp / "tarnwick-fuzz-XXXXXX").string();
    if (!mkdtemp(base.data())) std::abort();
    std::filesystem::current_path(base);
    static std::string scratch;
    scratch = base;
    std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(scratch, ec);
    });
    for (const auto& [path, content] : files) WriteFile(path, content);
    int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) {
        std::fflush(stdout);
        ::dup2(null, STDOUT_FILENO);
        ::close(null);
    }
    return base;
}

// A working directory that gives every module something to answer from.
inline std::map<std::string, std::string> ModuleDataSet() {
    return {
        {"json.key", "api/login=user\n'comment\napi/find=id\n"},
        {"query.key", "id\nlang\n"},
        {"rest.key", "api/users\napi/orders/\n"},
        {"asmx.key", "GetOrder=OrderId\nGetUser=Id\n"},
        {"base64.key", "uploads=image;fileName;png\nfiles/=data; name ;.bin\n"},
        // Nothing listens on port 1 of the loopback: forwarding fails at once.
        {"proxy.key", "remote=http://127.0.0.1:1/base\n"},
        {"api/users/1", "{\"id\":1}"},
        {"api/login/admin", "{\"ok\":true}"},
        {"api/login/_error", "{\"ok\":false}"},
        {"data.json", "{\"a\":\"b\"}"},
        {"index.html", "<p>hi</p>"},
        {"Sales/Orders/GetOrder.xml", "<r/>"},
        {"favicon.ico", std::string("\0\0\1\0", 4)},
    };
}

}  // namespace FuzzSupport
