#include "platform/Files.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>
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

namespace {

// Reads the open file `fd` (taken over and closed) to its end; `sizeHint` is
// its size when known. Throws naming `path`.
std::string ReadOpenFile(int fd, const std::string& path, std::size_t sizeHint) {
    // One byte more than the size, so a file that did not grow meanwhile ends
    // with the next read.
    std::string data(sizeHint > 0 ? sizeHint + 1 : 65536, '\0');
    std::size_t got = 0;
    for (;;) {
        if (got == data.size()) data.resize(data.size() * 2);
        ssize_t n = ::read(fd, data.data() + got, data.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            throw IoError("Could not read file", path, err);
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    data.resize(got);
    return data;
}

std::size_t RegularFileSize(const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
}

}  // namespace

std::string ReadAllBytes(const std::string& path) {
    int fd = ::open(PathOrDot(path), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw IoError("Could not open file", path, errno);
    struct stat st {};
    return ReadOpenFile(fd, path, ::fstat(fd, &st) == 0 ? RegularFileSize(st) : 0);
}

std::optional<std::string> ReadFileIfExists(const std::string& path) {
    if (path.empty()) return std::nullopt;
    // Non-blocking, so that a pipe with no writer is not waited for but seen
    // for what it is; no terminal becomes the controlling one.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        int err = errno;
        // There but not to be opened (no permission): a read that fails.
        if (IsFile(path)) throw IoError("Could not open file", path, err);
        return std::nullopt;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    return ReadOpenFile(fd, path, RegularFileSize(st));
}

namespace {

// Lists the folder open as `dirFd` (taken over and closed).
void ListOpenFolder(int dirFd, const std::string& folder, const std::function<void(const FolderEntry&)>& visit) {
    auto fail = [&](int err) {
        throw std::system_error(err, std::generic_category(), "Cannot list the folder '" + folder + "'");
    };
    if (dirFd < 0) fail(errno);
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(dirFd), ::closedir);
    if (!dir) {
        int err = errno;
        ::close(dirFd);
        fail(err);
    }
    for (;;) {
        errno = 0;
        dirent* e = ::readdir(dir.get());
        if (!e) break;
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        FolderEntry entry{name, e->d_type == DT_REG, e->d_type == DT_DIR, e->d_type == DT_LNK};
        struct stat st {};
        if (e->d_type == DT_UNKNOWN && ::fstatat(::dirfd(dir.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            entry = {name, S_ISREG(st.st_mode), S_ISDIR(st.st_mode), S_ISLNK(st.st_mode)};
        }
        if (entry.isLink) {
            entry.isFile = entry.isFolder = false;
            if (::fstatat(::dirfd(dir.get()), e->d_name, &st, 0) == 0) {
                entry.isFile = S_ISREG(st.st_mode);
                entry.isFolder = S_ISDIR(st.st_mode);
            }
        }
        visit(entry);
    }
    if (errno) fail(errno);
}

}  // namespace

void ForEachFolderEntry(const std::string& folder, const std::function<void(const FolderEntry&)>& visit) {
    ListOpenFolder(::open(PathOrDot(folder), O_RDONLY | O_DIRECTORY | O_CLOEXEC), folder, visit);
}

std::optional<EntryStatus> StatusOf(const std::string& path, bool followLinks, std::error_code& error) {
    struct stat st {};
    int rc = followLinks ? ::stat(PathOrDot(path), &st) : ::lstat(PathOrDot(path), &st);
    if (rc != 0) {
        error.assign(errno, std::generic_category());
        return std::nullopt;
    }
    error.clear();
    return EntryStatus{S_ISREG(st.st_mode), S_ISDIR(st.st_mode), S_ISLNK(st.st_mode),
                       static_cast<std::uint64_t>(st.st_size)};
}

std::string ReadAllText(const std::string& path) { return DecodeTextFile(ReadAllBytes(path)); }

void CreateDirectories(std::string_view path) {
    std::string folder(path);
    if (IsDirectory(folder)) return;  // the common case: one call
    std::size_t start = 0;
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
        if (err == EEXIST && IsDirectory(folder)) continue;
        if (err == EEXIST) err = ENOTDIR;
        throw IoError("Could not create folder", folder, err);
    }
}

std::error_code RemoveFile(const std::string& path) {
    if (::unlink(path.c_str()) == 0) return {};
    return {errno, std::generic_category()};
}

void RemoveTree(const std::string& path) { std::filesystem::remove_all(path); }

// --- Folders held open ------------------------------------------------------

Folder::Folder(const std::string& path) : path_(path) {
    // O_PATH: creating, renaming and reading entries need no read permission
    // on the folder itself; a listing opens it for reading.
    fd_ = ::open(PathOrDot(path), O_PATH | O_DIRECTORY | O_CLOEXEC);
    struct stat st {};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0) {
        int err = errno;
        if (fd_ >= 0) ::close(fd_);
        throw std::system_error(err, std::generic_category(), "Cannot open the folder '" + path + "'");
    }
    identity_ = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

Folder::~Folder() { ::close(fd_); }

void Folder::ForEachEntry(const std::function<void(const FolderEntry&)>& visit) const {
    ListOpenFolder(::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC), path_, visit);
}

std::optional<FolderEntry> Folder::Entry(const std::string& name, std::error_code& error) const {
    struct stat st {};
    if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        error.assign(errno, std::generic_category());
        return std::nullopt;
    }
    error.clear();
    FolderEntry entry{name, S_ISREG(st.st_mode), S_ISDIR(st.st_mode), S_ISLNK(st.st_mode)};
    if (entry.isLink) {
        bool resolves = ::fstatat(fd_, name.c_str(), &st, 0) == 0;
        entry.isFile = resolves && S_ISREG(st.st_mode);
        entry.isFolder = resolves && S_ISDIR(st.st_mode);
    }
    return entry;
}

bool Folder::HasLocalChangesOnly() const {
    struct statfs fs {};
    if (::fstatfs(fd_, &fs) != 0) return false;
    switch (static_cast<unsigned long>(fs.f_type)) {
        case EXT4_SUPER_MAGIC:  // ext2, ext3 and ext4 share it
        case XFS_SUPER_MAGIC:
        case BTRFS_SUPER_MAGIC:
        case TMPFS_MAGIC:
        case F2FS_SUPER_MAGIC:
        // Changes through the overlay are seen; the kernel does not allow
        // changing its layers underneath while it is mounted.
        case OVERLAYFS_SUPER_MAGIC: return true;
        default: return false;
    }
}

// --- Staged files and the registry of their temporary names -----------------

namespace {

// Temporary names in progress, as the folder descriptor and the name in it.
// A new name is created and registered under the shared gate; the exit path
// takes the gate exclusively, so no name is created after it has looked.
struct StagedNames {
    std::shared_mutex gate;
    std::mutex mutex;
    std::list<std::pair<int, std::string>> names;
};

StagedNames& Staged() {
    static StagedNames* const staged = new StagedNames();  // never destroyed: exit paths run until the end
    return *staged;
}

std::string NextTemporaryName() {
    static const std::string prefix = ".tmp-" + std::to_string(::getpid()) + "-";
    static std::atomic<unsigned long> counter{0};
    return prefix + std::to_string(counter++);
}

}  // namespace

StagedFile::StagedFile(const Folder& folder, std::string target) : folder_(folder), target_(std::move(target)) {
    auto& staged = Staged();
    std::shared_lock gate(staged.gate);
    // A name left by an earlier process with the same id is passed over.
    for (int attempt = 0; fd_ < 0 && attempt < 100; ++attempt) {
        tempName_ = NextTemporaryName();
        fd_ = ::openat(folder_.Descriptor(), tempName_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd_ < 0 && errno != EEXIST) break;
    }
    if (fd_ < 0) Fail(errno);
    std::lock_guard lock(staged.mutex);
    registration_ = staged.names.emplace(staged.names.end(), folder_.Descriptor(), tempName_);
}

StagedFile::~StagedFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!placed_) ::unlinkat(folder_.Descriptor(), tempName_.c_str(), 0);
    auto& staged = Staged();
    std::lock_guard lock(staged.mutex);
    staged.names.erase(registration_);
}

void StagedFile::Fail(int error) const { throw IoError("Could not write file", target_, error); }

void StagedFile::Write(std::string_view bytes) {
    if (int error = WriteFully(fd_, bytes).error) Fail(error);
}

void StagedFile::Close() {
    if (fd_ < 0) return;
    int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0 && errno != EINTR) Fail(errno);
}

void StagedFile::Replace(const std::string& name) {
    Close();
    if (::renameat(folder_.Descriptor(), tempName_.c_str(), folder_.Descriptor(), name.c_str()) != 0) Fail(errno);
    placed_ = true;
}

bool StagedFile::CreateAs(const std::string& name) {
    Close();
    int dir = folder_.Descriptor();
    if (::renameat2(dir, tempName_.c_str(), dir, name.c_str(), RENAME_NOREPLACE) == 0) {
        placed_ = true;
        return true;
    }
    if (errno == EEXIST) return false;
    if (errno != EINVAL && errno != ENOSYS) Fail(errno);
    // A file system without the no-replace rename: a second link fails just
    // as well when the name is taken; then the temporary name goes.
    if (::linkat(dir, tempName_.c_str(), dir, name.c_str(), 0) == 0) {
        ::unlinkat(dir, tempName_.c_str(), 0);
        placed_ = true;
        return true;
    }
    if (errno == EEXIST) return false;
    if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS) Fail(errno);
    // Nor links (shared folders of virtual machines, some user-space file
    // systems): the name is looked at, then taken. Only a program that takes
    // that very name in between can lose its file; the callers keep their
    // own creations in one folder apart.
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return false;
    if (errno != ENOENT) Fail(errno);
    Replace(name);
    return true;
}

void WriteFileAtomic(const std::string& path, std::string_view bytes) {
    // The temporary file lies in the target's folder, so that the rename stays
    // within one file system.
    std::string folderPath(ParentPath(path));
    if (folderPath.empty() && !path.empty() && path.front() == '/') folderPath = "/";
    Folder folder = [&]() -> Folder {
        try {
            return Folder(folderPath);
        } catch (const std::system_error& error) {
            throw IoError("Could not write file", path, error.code().value());
        }
    }();
    StagedFile file(folder, path);
    file.Write(bytes);
    file.Replace(std::string(FileName(path)));
}

void RemoveTemporaryFiles() noexcept {
    auto& staged = Staged();
    // Both stay locked until the process ends: a write in progress cannot
    // begin a new temporary file after this, nor be waited for.
    staged.gate.lock();
    staged.mutex.lock();
    for (const auto& [folder, name] : staged.names) ::unlinkat(folder, name.c_str(), 0);
}

WriteResult WriteFully(int fd, std::string_view bytes) {
    WriteResult result;
    while (result.written < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + result.written, bytes.size() - result.written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            result.error = n < 0 ? errno : ENOSPC;
            break;
        }
        result.written += static_cast<std::size_t>(n);
    }
    return result;
}

std::error_code MakeFolder(const std::string& path) {
    if (::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST) return {};
    return {errno, std::generic_category()};
}

int OpenForAppend(const std::string& path, std::error_code& error) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    error = fd < 0 ? std::error_code(errno, std::generic_category()) : std::error_code();
    return fd;
}

void CloseFile(int fd) noexcept {
    if (fd >= 0) ::close(fd);
}

bool IsStillNamedBy(int fd, const std::string& path) {
    struct stat open {
    }, named{};
    return ::fstat(fd, &open) == 0 && open.st_nlink > 0 && ::stat(path.c_str(), &named) == 0 &&
           open.st_ino == named.st_ino && open.st_dev == named.st_dev;
}

bool EndsInsideLine(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char last = '\n';
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size == 0 || ::pread(fd, &last, 1, st.st_size - 1) != 1) last = '\n';
    ::close(fd);
    return last != '\n';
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

std::string JoinPath(std::string_view first, std::string_view second) {
    if (second.empty()) return std::string(first);
    if (first.empty() || second.front() == '/') return std::string(second);
    std::string path(first);
    if (path.back() != '/') path += '/';
    path += second;
    return path;
}

}  // namespace Tarnwick::Platform
