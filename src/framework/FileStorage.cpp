#include "framework/FileStorage.h"

#include "platform/Text.h"

namespace Tarnwick::Modules {

void StoreFileAndRespond(ModuleBase& module, RequestContext& context, const std::string& path,
                         std::string_view mediaType, const std::function<void(Platform::StagedFile&)>& write) {
    if (Platform::LeavesWorkingDirectoryOrHoldsNul(path)) {
        module.ResponseBadRequest(context, module.Name() + ": '" + path + "' lies outside the working directory.",
                                  mediaType);
        return;
    }
    std::string name(Platform::FileName(path));
    try {
        std::string folderPath(Platform::ParentPath(path));
        if (!folderPath.empty()) Platform::CreateDirectories(folderPath);
        Platform::Folder folder(folderPath);
        Platform::StagedFile file(folder, path);
        write(file);
        file.Replace(name);
    } catch (const std::exception& error) {
        module.ResponseException(context, error, mediaType);
        return;
    }
    module.Response(context, 200, module.Name() + ": '" + name + "' has been written.", mediaType);
}

}  // namespace Tarnwick::Modules
