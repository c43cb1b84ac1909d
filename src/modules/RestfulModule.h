#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/ModuleBase.h"

namespace Tarnwick::Platform {
class Folder;
}

namespace Tarnwick::Modules {

// Collections of objects kept as numbered files in folders under the roots
// that rest.key lists: POST creates, GET lists or reads, PUT replaces and
// DELETE removes an object or a whole sub-collection.
class RestfulModule : public ModuleBase {
public:
    static constexpr std::string_view ClassName = "RestfulModule";

    RestfulModule();
    const std::vector<std::string>& AllowedMethods() const override { return allowedMethods_; }
    bool Process(RequestContext& context, const std::string& path) override;

    // The object path under the first root that the module path starts with
    // (ignoring case), "/" trimmed at both ends; nullopt when no root matches.
    std::optional<std::string> FindObject(const std::string& path) const;

    // The folder that holds the object a module path names: the path without
    // its last segment and without the "/" around the cut.
    static std::string ObjectFolder(std::string_view path);
    // The regular files directly in the object's folder named by the index,
    // alone or followed by "." and anything, in the order the folder lists them.
    static std::vector<std::string> FindFile(const std::string& path, std::uint64_t index);
    // The numbers of the files directly in a folder, ascending, duplicates kept.
    static std::vector<std::uint64_t> GetIdList(const std::string& folder);
    // The largest number in the folder plus 1, or 1 when it holds none.
    static std::uint64_t FindNextId(const std::string& folder);
    // Writes the body to a new file in the collection folder and gives it the
    // next number, as one step against other creations; returns the number.
    static std::uint64_t CreateNumberedFile(const Platform::Folder& folder, const std::string& extension,
                                            std::string_view body);
    // How many collection folders the module keeps what it knows of.
    static std::size_t KeptCollectionCount();

private:
    void CreateObject(RequestContext& context, const std::string& path, const std::string& objectPath);
    void GetObject(RequestContext& context, const std::string& path, const std::string& objectPath);
    void UpdateObject(RequestContext& context, const std::string& path, const std::string& objectPath);
    void DeleteObject(RequestContext& context, const std::string& path, const std::string& objectPath);

    std::vector<std::string> allowedMethods_;
    std::vector<std::string> roots_;
};

}  // namespace Tarnwick::Modules
