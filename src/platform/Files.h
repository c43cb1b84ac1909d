#pragma once
// File reading helpers over the working directory. Paths are "/"-separated
// text relative to the working directory.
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

}  // namespace Tarnwick::Platform
