#pragma once
// File reading helpers over the working directory. Paths are "/"-separated
// text relative to the working directory.
#include <functional>
#include <string>
#include <string_view>

namespace Tarnwick::Platform {

// True when a regular file (not a folder) exists at the path.
bool IsFile(const std::string& path);
// True when a folder exists at the path.
bool IsDirectory(const std::string& path);

// The whole file's bytes; throws std::runtime_error naming the path on failure.
std::string ReadAllBytes(const std::string& path);

// The whole file as text by the text-file rule (BOM honoured and dropped,
// U+FFFD for invalid bytes); throws like ReadAllBytes.
std::string ReadAllText(const std::string& path);

struct FolderEntry {
    std::string_view name;
    bool isFile;    // a regular file, links followed
    bool isFolder;  // a folder, links followed
};

// Calls `visit` for every entry of a folder ("" is the working directory) but
// "." and "..", in the order the file system lists them; a dangling link is
// neither file nor folder. Throws std::system_error "Cannot list the folder
// '<folder>'" when the folder cannot be read.
void ForEachFolderEntry(const std::string& folder, const std::function<void(const FolderEntry&)>& visit);

// Creates the folder and every missing folder above it; an existing folder
// stays. Throws std::runtime_error naming the folder that could not be made
// (for example when a file stands where a folder is needed).
void CreateDirectories(std::string_view path);

// Writes bytes to a new file beside `path` and renames it into place, so that
// readers and concurrent writers never see a mix; the temporary file is removed
// when anything fails. Throws std::runtime_error on failure.
void WriteFileAtomic(const std::string& path, std::string_view bytes);

// Folder part of a path: everything before its last "/", or "" without one.
std::string_view ParentPath(std::string_view path);
// Name part of a path: everything after its last "/".
std::string_view FileName(std::string_view path);
// A name without its last extension: the part before its last ".", the whole
// name without one.
std::string_view WithoutExtension(std::string_view name);

}  // namespace Tarnwick::Platform
