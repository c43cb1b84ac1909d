#pragma once
// File helpers over the working directory. Paths are "/"-separated text
// relative to the working directory. Every system call on files and folders
// that the modules need goes through here.
#include <compare>
#include <cstdint>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace Tarnwick::Platform {

// True when a regular file (not a folder) exists at the path.
bool IsFile(const std::string& path);
// True when a folder exists at the path.
bool IsDirectory(const std::string& path);

// The whole file's bytes; throws std::runtime_error naming the path on failure.
std::string ReadAllBytes(const std::string& path);

// The bytes of the regular file at the path (links followed), with one open:
// nullopt when there is none (nothing there, a folder, a device or pipe, an
// empty path). A file that is there but cannot be opened or read throws like
// ReadAllBytes.
std::optional<std::string> ReadFileIfExists(const std::string& path);

// The whole file as text by the text-file rule (BOM honoured and dropped,
// U+FFFD for invalid bytes); throws like ReadAllBytes.
std::string ReadAllText(const std::string& path);

struct FolderEntry {
    std::string_view name;
    bool isFile;    // a regular file, links followed
    bool isFolder;  // a folder, links followed
    bool isLink;    // the entry itself is a symbolic link
};

// Calls `visit` for every entry of a folder ("" is the working directory) but
// "." and "..", in the order the file system lists them; a dangling link is
// neither file nor folder. Throws std::system_error "Cannot list the folder
// '<folder>'" when the folder cannot be read.
void ForEachFolderEntry(const std::string& folder, const std::function<void(const FolderEntry&)>& visit);

// What lstat (or, with `followLinks`, stat) tells of a path; nullopt with the
// error in `error` when it cannot be read (ENOENT when nothing is there).
struct EntryStatus {
    bool isFile;
    bool isFolder;
    bool isLink;
    std::uint64_t size;
};
std::optional<EntryStatus> StatusOf(const std::string& path, bool followLinks, std::error_code& error);

// Creates the folder and every missing folder above it; an existing folder
// stays. Throws std::runtime_error naming the folder that could not be made
// (for example when a file stands where a folder is needed).
void CreateDirectories(std::string_view path);

// Removes one file (or link); the error, ENOENT included, is returned.
std::error_code RemoveFile(const std::string& path);
// Removes a folder with everything below it; throws std::filesystem_error.
void RemoveTree(const std::string& path);

// The device and inode of a folder: the same for every path that leads to it.
struct FolderIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    auto operator<=>(const FolderIdentity&) const = default;
};

// A folder held open: what is read or written through it happens in that very
// folder, even when its path is renamed or replaced meanwhile.
class Folder {
public:
    // "" is the working directory. Throws std::system_error "Cannot open the
    // folder '<path>'".
    explicit Folder(const std::string& path);
    ~Folder();
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;

    const std::string& Path() const { return path_; }
    FolderIdentity Identity() const { return identity_; }
    // As ForEachFolderEntry, for this folder.
    void ForEachEntry(const std::function<void(const FolderEntry&)>& visit) const;
    // The entry of that name as it is now; nullopt with the error (ENOENT when
    // there is none) when it cannot be read. The entry's name views `name`.
    std::optional<FolderEntry> Entry(const std::string& name, std::error_code& error) const;
    // True when every change to the folder passes through this machine's
    // kernel, so that its change notifications see them all: local disk and
    // memory file systems, not network or user-space ones.
    bool HasLocalChangesOnly() const;
    // The open descriptor, for the platform's own calls.
    int Descriptor() const { return fd_; }

private:
    std::string path_;
    int fd_ = -1;
    FolderIdentity identity_;
};

// A new file written under a hidden temporary name in its folder (".tmp-"
// followed by numbers: no name that reads as an object or a key file) and put
// in place under its own name in one step, so that no reader ever sees it half
// written. A file that is not put in place is removed when the object goes,
// and by RemoveTemporaryFiles when the process ends first.
class StagedFile {
public:
    // Creates the temporary file. `target` names the file in error messages.
    // The folder must outlive the object. Throws std::runtime_error.
    StagedFile(const Folder& folder, std::string target);
    ~StagedFile();
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;

    // Appends bytes; throws std::runtime_error (a full disk, a file too large).
    void Write(std::string_view bytes);
    // Gives the file the name `name` in its folder, in place of a file of that
    // name. Throws std::runtime_error (for example when a folder has the name).
    void Replace(const std::string& name);
    // Gives the file the name `name` unless an entry of that name exists, in
    // one step where the file system allows it; false when the name is taken,
    // and the file stays staged for another name. Throws std::runtime_error on
    // other failures.
    bool CreateAs(const std::string& name);

private:
    void Close();
    [[noreturn]] void Fail(int error) const;

    const Folder& folder_;
    std::string target_;
    std::string tempName_;
    int fd_ = -1;
    bool placed_ = false;
    std::list<std::pair<int, std::string>>::iterator registration_;
};

// Writes bytes through a StagedFile beside `path` and renames it into place,
// so that readers and concurrent writers never see a mix; nothing is left
// behind when anything fails. Throws std::runtime_error on failure.
void WriteFileAtomic(const std::string& path, std::string_view bytes);

// Removes the temporary files of every StagedFile still in progress, and lets
// no new one begin: for the exit paths, right before the process ends. Not
// for a signal handler's context.
void RemoveTemporaryFiles() noexcept;

// Writes all the bytes to an open descriptor, going on after interruptions
// and short writes. Gives how many went out and, when that is not all, the
// error that stopped it (ENOSPC for a write that took nothing).
struct WriteResult {
    std::size_t written = 0;
    int error = 0;
};
WriteResult WriteFully(int fd, std::string_view bytes);

// --- A file kept open for appending (the day's log) ----------------------

// Makes the folder; one that exists already (of any kind) is no error.
std::error_code MakeFolder(const std::string& path);
// Opens the file for appending, creating it; -1 with `error` set on failure.
int OpenForAppend(const std::string& path, std::error_code& error);
void CloseFile(int fd) noexcept;
// Whether the open file is still the one the path names: not deleted, not
// renamed away, not replaced.
bool IsStillNamedBy(int fd, const std::string& path);
// Whether the file's last byte is something other than a line feed (a write
// that was cut short); false for an empty or unreadable file.
bool EndsInsideLine(const std::string& path);

// Folder part of a path: everything before its last "/", or "" without one.
std::string_view ParentPath(std::string_view path);
// Name part of a path: everything after its last "/".
std::string_view FileName(std::string_view path);
// A name without its last extension: the part before its last ".", the whole
// name without one.
std::string_view WithoutExtension(std::string_view name);
// A folder and a name in it: "/" between them unless the folder ends in one;
// an empty part gives the other, and a name that begins with "/" stands
// alone. Nothing else is normalised.
std::string JoinPath(std::string_view first, std::string_view second);

}  // namespace Tarnwick::Platform
