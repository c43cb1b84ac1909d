#pragma once
// Which entries of a folder changed between two looks, from the kernel's
// change notifications (inotify), so that a caller can keep what it read of a
// folder instead of listing it again.
#include <string>
#include <vector>

#include "platform/Files.h"

namespace Tarnwick::Platform {

struct FolderNews {
    // Read the whole folder again: the first look, a folder whose changes the
    // kernel cannot all see, notifications lost, or the folder itself moved,
    // removed or changed its permissions since the last look.
    bool everything = true;
    // Otherwise the names of the entries created, removed or renamed (either
    // way) since the last look; what each is now must be read again.
    std::vector<std::string> names;
};

// Takes every notification that has arrived and returns what changed in the
// folder since the previous look at it (by its identity). A change that a
// system call finished before this call began is always among them. The
// first look starts watching the folder; a few hundred folders are watched at
// most, the longest unused one giving way.
FolderNews LookAtFolder(const Folder& folder);

}  // namespace Tarnwick::Platform
