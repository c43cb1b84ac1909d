#pragma once
// Storing a file on behalf of a client, and the answer that tells how it went.
#include <functional>
#include <string>
#include <string_view>

#include "framework/ModuleBase.h"
#include "platform/Files.h"

namespace Tarnwick::Modules {

// Writes the file at `path` (relative to the working directory, taken from
// the request) through `write`, which fills the staged file, and answers for
// `module` in `mediaType`: 400 when the path leaves the working directory
// (nothing is created), 500 with the error's message when a folder or the
// file cannot be written, else 200 "<module>: '<file name>' has been
// written.". Missing folders above the file are created; the file replaces
// one of its name whole, and no reader ever sees it half written.
void StoreFileAndRespond(ModuleBase& module, RequestContext& context, const std::string& path,
                         std::string_view mediaType, const std::function<void(Platform::StagedFile&)>& write);

}  // namespace Tarnwick::Modules
