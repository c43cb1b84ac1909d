/*
 * Reads whole files, lists folders, creates chains of folders and replaces files through POSIX
 * calls; where an operation fails, errno becomes an exception that carries the path. Reading text
 * goes through the byte reader and then the decoder. The folder creator uses the directory test to
 * tell a folder that exists from a file standing in its way. The atomic writer places its
 * temporary file with the help of the path splitter. One piece of state lasts between calls: the
 * counter behind the temporary names.
 */
#include "platform/Files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "platform/Text.h"

namespace Tarnwick::Platform {

namespace {

// The error number comes in as a value because close and unlink, which some callers run first, may
// overwrite errno.
std::runtime_error IoError(const std::string& what, const std::string& path, int err) {
    return std::runtime_error(what + " '" + path + "': " + std::strerror(err));
}

// "" means the working directory itself.
const char* PathOrDot(const std::string& path) { return path.empty() ? "." : path.c_str(); }

}  // namespace

bool IsFile(const std::string& path) {
    struct stat st {};
    // An empty path is refused here, while IsDirectory takes it as the working directory.
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(PathOrDot(path), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string ReadAllBytes(const std::string& path) {
    // Opening a folder read-only succeeds on Linux; the first read then fails, so a folder is
    // reported by the "Could not read file" branch.
    int fd = ::open(PathOrDot(path), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw IoError("Could not open file", path, errno);
    std::string data;
    struct stat st {};
    // The size only saves reallocations. The loop below reads to the end of the file, so one that
    // grows meanwhile or reports size 0 is still read whole.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        data.reserve(static_cast<std::size_t>(st.st_size));
    }
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            throw IoError("Could not read file", path, err);
        }
        if (n == 0) break;
        data.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return data;
}

void ForEachFolderEntry(const std::string& folder, const std::function<void(const FolderEntry&)>& visit) {
    auto fail = [&](int err) {
        throw std::system_error(err, std::generic_category(), "Cannot list the folder '" + folder + "'");
    };
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(PathOrDot(folder)), ::closedir);
    if (!dir) fail(errno);
    for (;;) {
        // readdir returns null both at the end and on an error. Clearing errno before the call
        // tells them apart, since the visitor may have left it set.
        errno = 0;
        dirent* e = ::readdir(dir.get());
        if (!e) break;
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        bool isFile = e->d_type == DT_REG;
        bool isFolder = e->d_type == DT_DIR;
        // Links need following, and some file systems give no type at all, so both cases ask
        // fstatat. When that fails, as for a dangling link, both flags stay false.
        if (e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) {
            struct stat st {};
            if (::fstatat(::dirfd(dir.get()), e->d_name, &st, 0) == 0) {
                isFile = S_ISREG(st.st_mode);
                isFolder = S_ISDIR(st.st_mode);
            }
        }
        // The name is a view into the directory entry, which the next readdir may overwrite, so a
        // visitor that keeps it must copy it.
        visit({name, isFile, isFolder});
    }
    if (errno) fail(errno);
}

std::string ReadAllText(const std::string& path) { return DecodeTextFile(ReadAllBytes(path)); }

void CreateDirectories(std::string_view path) {
    std::string folder;
    folder.reserve(path.size());
    std::size_t start = 0;
    // For "a/b" the passes try "a" and then "a/b"; start becomes 4, past the size 3, and the loop
    // ends.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        folder.assign(path.substr(0, end));
        std::string_view segment = path.substr(start, end - start);
        start = end + 1;
        // "" (a leading or doubled "/") and "." name folders that exist already.
        if (segment.empty() || segment == ".") continue;
        if (::mkdir(folder.c_str(), 0755) == 0) continue;
        int err = errno;
        // Trying mkdir first and looking afterwards means that a folder made by another process in
        // between counts as success.
        if (err == EEXIST && IsDirectory(folder)) continue;
        // A file stands at this name; ENOTDIR makes the message say that instead of "File exists".
        if (err == EEXIST) err = ENOTDIR;
        throw IoError("Could not create folder", folder, err);
    }
}

void WriteFileAtomic(const std::string& path, std::string_view bytes) {
    static std::atomic<unsigned long> counter{0};
    // A short hidden name in the target's folder: rename stays within one file
    // system, and a long target name cannot make the temporary name too long.
    std::string folder(ParentPath(path));
    // ParentPath gives "" both for "x" and for "/x"; the second needs its "/" back, or the
    // temporary file would land in the working directory.
    if (!folder.empty() || (!path.empty() && path.front() == '/')) folder += '/';
    std::string temp;
    int fd = -1;
    // A name left by an earlier process with the same id is passed over.
    for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
        temp = folder + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
        // O_EXCL makes open fail on a name already in use, so another writer's temporary file is
        // not overwritten.
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) throw IoError("Could not write file", path, errno);
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            ::unlink(temp.c_str());
            throw IoError("Could not write file", path, err);
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    // Some file systems report a failed write only at close, so the result is checked before the
    // old file is replaced.
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(temp.c_str());
        throw IoError("Could not write file", path, err);
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(temp.c_str());
        throw IoError("Could not write file", path, err);
    }
}

std::string_view ParentPath(std::string_view path) {
    std::size_t p = path.rfind('/');
    return p == std::string_view::npos ? std::string_view{} : path.substr(0, p);
}

std::string_view FileName(std::string_view path) {
    std::size_t p = path.rfind('/');
    return p == std::string_view::npos ? path : path.substr(p + 1);
}

std::string_view WithoutExtension(std::string_view name) {
    // Without a dot rfind gives npos, which min turns into the full length. "a.tar.gz" gives
    // "a.tar", and ".x" gives "".
    return name.substr(0, std::min(name.rfind('.'), name.size()));
}

}  // namespace Tarnwick::Platform
