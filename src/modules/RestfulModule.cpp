#include "modules/RestfulModule.h"

#include <algorithm>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "platform/Files.h"
#include "platform/FolderChanges.h"
#include "platform/Text.h"
#include "util/StringExtension.h"

namespace Tarnwick::Modules {

namespace {

// A name with U+0000 in it names no file: the system call would see only the
// part before it, which is another path than the client's.
bool NamesNoFile(const std::string& path) { return path.find('\0') != std::string::npos; }

bool FolderExists(const std::string& path) { return !NamesNoFile(path) && Platform::IsDirectory(path); }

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

// The stored form of a body: form fields as URL-decoded lines, anything else
// as its UTF-8 text.
std::string StoredBody(const IncomingRequest& request) {
    std::string text = Platform::DecodeUtf8(request.Body());
    // The header value comes as bytes: decoded first, a byte that begins no
    // character cannot take the letters after it along.
    std::string contentType = Platform::DecodeUtf8(request.ContentType().value_or(""));
    if (!Platform::ContainsIgnoreCase(contentType, "form-urlencoded")) return text;
    return Platform::FormBodyLines(text);
}

// What is known of one collection folder's numbers between two creations in
// it. The folder's change notifications tell which names to look at again;
// when they cannot vouch for every change, the folder is listed whole, as a
// creation without this knowledge would. Either way the number is the one a
// fresh listing gives.
class Collection {
public:
    std::mutex lock;  // one creation at a time in the folder; guards the rest

    // Brings what is known up to the folder as it is now and returns the
    // largest number in it, if any.
    std::optional<std::uint64_t> Largest(const Platform::Folder& folder) {
        Platform::FolderNews news = Platform::LookAtFolder(folder);
        if (news.everything || !known_ || !links_.empty()) {
            Rebuild(folder);
        } else {
            for (const auto& name : news.names) {
                if (!FileNumber(name)) continue;
                Drop(name);
                std::error_code error;
                auto entry = folder.Entry(name, error);
                if (entry) {
                    Add(*entry);
                } else if (error != std::errc::no_such_file_or_directory) {
                    Rebuild(folder);  // the listing decides what an unreadable entry counts as
                    break;
                }
            }
        }
        if (counts_.empty()) return std::nullopt;
        return counts_.rbegin()->first;
    }

private:
    void Forget() {
        known_ = false;
        numbered_.clear();
        counts_.clear();
        links_.clear();
    }

    void Drop(const std::string& name) {
        links_.erase(name);
        auto it = numbered_.find(name);
        if (it == numbered_.end()) return;
        auto count = counts_.find(it->second);
        if (--count->second == 0) counts_.erase(count);
        numbered_.erase(it);
    }

    void Add(const Platform::FolderEntry& entry) {
        auto number = FileNumber(entry.name);
        if (!number) return;
        std::string name(entry.name);
        if (entry.isLink) links_.insert(name);
        if (!entry.isFile) return;
        numbered_.emplace(std::move(name), *number);
        ++counts_[*number];
    }

    void Rebuild(const Platform::Folder& folder) {
        Forget();
        try {
            folder.ForEachEntry([&](const Platform::FolderEntry& entry) { Add(entry); });
        } catch (...) {
            Forget();
            throw;
        }
        known_ = true;
    }

    bool known_ = false;
    // Names of regular files (links followed) that read as a number.
    std::unordered_map<std::string, std::uint64_t> numbered_;
    // How many of those names give each number.
    std::map<std::uint64_t, std::size_t> counts_;
    // Names that read as a number and are links: their targets can change
    // without a notice in this folder, so while there are any it is listed.
    std::unordered_set<std::string> links_;
};

// The collections by folder identity, so that two spellings of one folder
// share one. Only the most recently used are kept: a folder removed and made
// again is another identity on some file systems, and what is kept must not
// grow with every folder there ever was. One that a creation holds is never
// dropped, so that creations in one folder always share its lock.
class Collections {
public:
    static Collections& All() {
        static Collections* const all = new Collections();
        return *all;
    }

    std::shared_ptr<Collection> Of(const Platform::FolderIdentity& identity) {
        std::lock_guard guard(mutex_);
        if (auto found = index_.find(identity); found != index_.end()) {
            recent_.splice(recent_.begin(), recent_, found->second);
            return found->second->collection;
        }
        recent_.push_front({identity, std::make_shared<Collection>()});
        index_.emplace(identity, recent_.begin());
        DropLeastRecentlyUsed();
        return recent_.front().collection;
    }

    std::size_t Count() {
        std::lock_guard guard(mutex_);
        return index_.size();
    }

private:
    static constexpr std::size_t kMaxKept = 256;

    struct Kept {
        Platform::FolderIdentity identity;
        std::shared_ptr<Collection> collection;
    };

    // Copies are made only here, under the mutex, so a count of one read
    // here means that no creation holds the collection nor can take it.
    void DropLeastRecentlyUsed() {
        for (auto it = recent_.end(); index_.size() > kMaxKept && it != recent_.begin();) {
            --it;
            if (it->collection.use_count() > 1) continue;
            index_.erase(it->identity);
            it = recent_.erase(it);
        }
    }

    std::mutex mutex_;
    std::list<Kept> recent_;  // the most recently used first
    std::map<Platform::FolderIdentity, std::list<Kept>::iterator> index_;
};

}  // namespace

// Writes the body to a new file in the collection folder, then, as one step
// against other creations in the process, gives it the next number of the
// folder as its name; a name that another program took meanwhile moves on to
// the next number. Nobody sees the file before it is whole.
std::uint64_t RestfulModule::CreateNumberedFile(const Platform::Folder& folder, const std::string& extension,
                                                std::string_view body) {
    Platform::StagedFile file(folder, folder.Path() + "/*." + extension);
    file.Write(body);
    std::shared_ptr<Collection> collection = Collections::All().Of(folder.Identity());
    std::lock_guard guard(collection->lock);
    auto largest = collection->Largest(folder);
    if (largest == UINT64_MAX) {
        throw std::overflow_error("No object index is left in the folder '" + folder.Path() + "'.");
    }
    std::uint64_t id = largest ? *largest + 1 : 1;
    for (;;) {
        if (file.CreateAs(std::to_string(id) + "." + extension)) break;
        if (id == UINT64_MAX) {
            throw std::overflow_error("No object index is left in the folder '" + folder.Path() + "'.");
        }
        ++id;
    }
    return id;
}

std::size_t RestfulModule::KeptCollectionCount() { return Collections::All().Count(); }

RestfulModule::RestfulModule() : ModuleBase(ClassName), allowedMethods_{"post", "get", "put", "delete"} {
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
            files.push_back(Platform::JoinPath(folder, name));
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
        std::string folderPath(Platform::TrimAsciiEnd(path, "/"));
        if (NamesNoFile(folderPath)) {
            throw std::invalid_argument("The folder name '" + folderPath + "' holds U+0000.");
        }
        // Both tests are case-sensitive on purpose: application/JSON gives "txt".
        std::string_view contentType = context.Request().ContentType().value_or("");
        const char* extension = contentType.find("json") != std::string_view::npos  ? "json"
                                : contentType.find("xml") != std::string_view::npos ? "xml"
                                                                                    : "txt";
        std::string body = StoredBody(context.Request());
        Platform::CreateDirectories(folderPath);
        Platform::Folder folder(folderPath);
        id = CreateNumberedFile(folder, extension, body);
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
        Response(context, 400, Name() + ": Cannot update object without an index, please indicate the index number.");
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
            std::error_code error = Platform::RemoveFile(file);
            if (error && error != std::errc::no_such_file_or_directory) {
                throw std::system_error(error, "Cannot delete the file '" + file + "'");
            }
        }
    } else {
        std::string folder(Platform::TrimAsciiEnd(path, "/"));
        if (!FolderExists(folder)) {
            Response(context, 404, Name() + ": " + path + " not exist.");
            return;
        }
        Platform::RemoveTree(WithoutDotSegments(folder));
    }
    Response(context, 200, Name() + ": " + path + " deleted.");
}

}  // namespace Tarnwick::Modules
