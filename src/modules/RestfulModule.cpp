#include "modules/RestfulModule.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "platform/Files.h"
#include "platform/Text.h"
#include "util/StringExtension.h"

namespace Tarnwick::Modules {

namespace {

[[noreturn]] void ThrowErrno(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

// A name with U+0000 in it names no file: the system call would see only the
// part before it, which is another path than the client's.
bool NamesNoFile(const std::string& path) { return path.find('\0') != std::string::npos; }

bool FolderExists(const std::string& path) {
    return !NamesNoFile(path) && Platform::IsDirectory(path);
}

// Calls `visit` with the name of every regular file (links followed) directly
// in a folder, in the order the file system lists them.
template <class Visit>
void ForEachFile(const std::string& folder, Visit visit) {
    Platform::ForEachFolderEntry(folder, [&](const Platform::FolderEntry& entry) {
        if (entry.isFile) visit(entry.name);
    });
}

// The number a file name stands for: its part before the last "." read by the
// index-number rule.
std::optional<std::uint64_t> FileNumber(std::string_view name) {
    return Platform::ParseUnsigned(Platform::WithoutExtension(name));
}

// The same path without "." and empty segments. rmdir refuses a path that
// ends in ".", and a path of "." segments only names the folder it starts from.
std::string WithoutDotSegments(std::string_view path) {
    std::string out;
    for (std::string_view segment : Platform::Split(path, '/')) {
        if (segment.empty() || segment == ".") continue;
        if (!out.empty()) out += '/';
        out += segment;
    }
    return out;
}

std::string JoinPath(const std::string& folder, const std::string& name) {
    return folder.empty() ? name : folder + "/" + name;
}

// The stored form of a body: form fields as URL-decoded lines, anything else
// as its UTF-8 text.
std::string StoredBody(const IncomingRequest& request) {
    std::string text = Platform::DecodeUtf8(request.Body());
    std::string_view contentType = request.ContentType().value_or("");
    if (!Platform::ContainsIgnoreCase(contentType, "form-urlencoded")) return text;
    std::string lines;
    for (std::string_view piece : Platform::Split(text, '&')) {
        lines += Platform::UrlDecode(piece);
        lines += '\n';
    }
    return lines;
}

void WriteAll(int fd, std::string_view bytes, const std::string& path) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            ThrowErrno(errno, "Cannot write the file '" + path + "'");
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// One lock per collection folder, keyed by the folder's identity so that two
// spellings of one folder share it. Entries live as long as the process: one
// per folder that ever received a creation.
std::mutex& CreationLock(const std::string& folder) {
    static std::mutex mapMutex;
    static std::map<std::pair<dev_t, ino_t>, std::unique_ptr<std::mutex>> locks;
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) ThrowErrno(errno, "Cannot open the folder '" + folder + "'");
    std::lock_guard guard(mapMutex);
    auto& lock = locks[{st.st_dev, st.st_ino}];
    if (!lock) lock = std::make_unique<std::mutex>();
    return *lock;
}

// Chooses the next number of the folder and creates its file exclusively, as
// one step against other creations in the process; a name that another
// program took meanwhile moves on to the next number. Returns the number and
// the open file.
std::pair<std::uint64_t, int> CreateNumberedFile(const std::string& folder, const std::string& extension) {
    std::lock_guard guard(CreationLock(folder));
    std::uint64_t id = RestfulModule::FindNextId(folder);
    for (;;) {
        std::string file = folder + "/" + std::to_string(id) + "." + extension;
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) return {id, fd};
        if (errno == EINTR) continue;
        if (errno != EEXIST) ThrowErrno(errno, "Cannot create the file '" + file + "'");
        if (id == UINT64_MAX) break;
        ++id;
    }
    throw std::overflow_error("No object index is left in the folder '" + folder + "'.");
}

}  // namespace

RestfulModule::RestfulModule() : allowedMethods_{"post", "get", "put", "delete"} {
    KeySet entries = LoadHashSet("rest.key");
    for (const auto& entry : entries.Items()) {
        roots_.push_back(entry.ends_with('/') ? entry : entry + "/");
    }
}

std::optional<std::string> RestfulModule::FindObject(const std::string& path) const {
    for (const auto& root : roots_) {
        if (!Platform::StartsWithIgnoreCase(path, root)) continue;
        // The match goes code point by code point, and case mapping may change
        // a code point's byte length: skip as many code points as the root has.
        std::size_t inRoot = 0, inPath = 0;
        while (inRoot < root.size()) {
            Platform::NextCodePoint(root, inRoot);
            Platform::NextCodePoint(path, inPath);
        }
        return std::string(Platform::TrimAscii(std::string_view(path).substr(inPath), "/"));
    }
    return std::nullopt;
}

bool RestfulModule::Process(RequestContext& context, const std::string& path) {
    auto objectPath = FindObject(path);
    if (!objectPath) return false;
    std::string method = Platform::ToLower(context.Request().HttpMethod());
    void (RestfulModule::*operation)(RequestContext&, const std::string&, const std::string&) = nullptr;
    if (method == "delete") operation = &RestfulModule::DeleteObject;
    else if (method == "get") operation = &RestfulModule::GetObject;
    else if (method == "post") operation = &RestfulModule::CreateObject;
    else if (method == "put") operation = &RestfulModule::UpdateObject;
    else return false;
    if (Platform::LeavesWorkingDirectory(path)) {
        ResponseBadRequest(context, Name() + ": " + path + " leaves the working directory.");
        return true;
    }
    (this->*operation)(context, path, *objectPath);
    return true;
}

std::string RestfulModule::ObjectFolder(std::string_view path) {
    std::string_view trimmed = Platform::TrimAsciiEnd(path, "/");
    std::size_t slash = trimmed.rfind('/');
    if (slash == std::string_view::npos) return {};
    return std::string(Platform::TrimAsciiEnd(trimmed.substr(0, slash), "/"));
}

std::vector<std::string> RestfulModule::FindFile(const std::string& path, std::uint64_t index) {
    std::vector<std::string> files;
    std::string folder = ObjectFolder(path);
    if (!folder.empty() && !FolderExists(folder)) return files;
    std::string number = std::to_string(index);
    ForEachFile(folder, [&](std::string_view name) {
        if (name.starts_with(number) && (name.size() == number.size() || name[number.size()] == '.')) {
            files.push_back(JoinPath(folder, std::string(name)));
        }
    });
    return files;
}

std::vector<std::uint64_t> RestfulModule::GetIdList(const std::string& folder) {
    std::vector<std::uint64_t> ids;
    ForEachFile(folder, [&](std::string_view name) {
        if (auto id = FileNumber(name)) ids.push_back(*id);
    });
    std::sort(ids.begin(), ids.end());
    return ids;
}

std::uint64_t RestfulModule::FindNextId(const std::string& folder) {
    // The largest of GetIdList, without building and sorting the list.
    std::optional<std::uint64_t> largest;
    ForEachFile(folder, [&](std::string_view name) {
        auto id = FileNumber(name);
        if (id && (!largest || *id > *largest)) largest = id;
    });
    if (!largest) return 1;
    if (*largest == UINT64_MAX) {
        throw std::overflow_error("No object index is left in the folder '" + folder + "'.");
    }
    return *largest + 1;
}

void RestfulModule::CreateObject(RequestContext& context, const std::string& path, const std::string& objectPath) {
    if (StringExtension::GetObjectIndex(objectPath)) {
        Response(context, 400, Name() + ": Cannot create object under an index, please remove index number.");
        return;
    }
    std::uint64_t id = 0;
    try {
        std::string folder(Platform::TrimAsciiEnd(path, "/"));
        if (NamesNoFile(folder)) throw std::invalid_argument("The folder name '" + folder + "' holds U+0000.");
        std::filesystem::create_directories(folder);
        // Both tests are case-sensitive on purpose: application/JSON gives "txt".
        std::string_view contentType = context.Request().ContentType().value_or("");
        const char* extension = contentType.find("json") != std::string_view::npos  ? "json"
                                : contentType.find("xml") != std::string_view::npos ? "xml"
                                                                                    : "txt";
        std::string body = StoredBody(context.Request());
        auto [number, fd] = CreateNumberedFile(folder, extension);
        id = number;
        std::string file = folder + "/" + std::to_string(id) + "." + extension;
        try {
            WriteAll(fd, body, file);
        } catch (...) {
            ::close(fd);
            throw;
        }
        if (::close(fd) != 0) ThrowErrno(errno, "Cannot write the file '" + file + "'");
    } catch (const std::exception& error) {
        ResponseException(context, error);
        return;
    }
    Response(context, 200, Name() + ": Create object index " + std::to_string(id) + " under " + path + ".");
}

void RestfulModule::GetObject(RequestContext& context, const std::string& path, const std::string& objectPath) {
    if (auto index = StringExtension::GetObjectIndex(objectPath)) {
        auto files = FindFile(path, *index);
        if (files.empty()) {
            Response(context, 404, Name() + ": " + path + " not exist.");
            return;
        }
        ResponseRawText(context, 200, Platform::ReadAllText(files.front()), "text/plain");
        return;
    }
    std::string folder(Platform::TrimAsciiEnd(path, "/"));
    if (!FolderExists(folder)) {
        Response(context, 404, Name() + ": " + path + " not exist.");
        return;
    }
    std::vector<std::string> list;
    for (auto id : GetIdList(folder)) list.push_back(std::to_string(id));
    ResponseList(context, 200, list);
}

void RestfulModule::UpdateObject(RequestContext& context, const std::string& path, const std::string& objectPath) {
    auto index = StringExtension::GetObjectIndex(objectPath);
    if (!index) {
        Response(context, 400,
                 Name() + ": Cannot update object without an index, please indicate the index number.");
        return;
    }
    auto files = FindFile(path, *index);
    if (files.empty()) {
        Response(context, 404, Name() + ": " + path + " not exist, use POST method to create.");
        return;
    }
    Platform::WriteFileAtomic(files.front(), StoredBody(context.Request()));
    Response(context, 200, Name() + ": " + path + " updated.");
}

void RestfulModule::DeleteObject(RequestContext& context, const std::string& path, const std::string& objectPath) {
    if (Platform::IsBlank(objectPath) || WithoutDotSegments(objectPath).empty()) {
        Response(context, 400, Name() + ": Cannot delete root.");
        return;
    }
    if (auto index = StringExtension::GetObjectIndex(objectPath)) {
        auto files = FindFile(path, *index);
        if (files.empty()) {
            Response(context, 404, Name() + ": " + path + " not exist.");
            return;
        }
        for (const auto& file : files) {
            if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
                ThrowErrno(errno, "Cannot delete the file '" + file + "'");
            }
        }
    } else {
        std::string folder(Platform::TrimAsciiEnd(path, "/"));
        if (!FolderExists(folder)) {
            Response(context, 404, Name() + ": " + path + " not exist.");
            return;
        }
        std::filesystem::remove_all(WithoutDotSegments(folder));
    }
    Response(context, 200, Name() + ": " + path + " deleted.");
}

}  // namespace Tarnwick::Modules
