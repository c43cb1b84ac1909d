/*
 * Checks two file helpers: cutting the extension from a name, and listing a folder with a callback
 * for each entry. The listing runs on a real folder with links to a file, to a folder and to
 * nothing, because an entry's kind must come from the link's target.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <tuple>
#include <vector>

#include "platform/Files.h"

using namespace Tarnwick::Platform;

// A leading dot counts as the last dot too, so ".hidden" leaves an empty name.
TEST(Files, WithoutExtensionCutsAtTheLastDot) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"7.json", "7"}, {"2024-01-02.log.txt", "2024-01-02.log"}, {"plain", "plain"}, {".hidden", ""}, {"a.", "a"},
    };
    for (auto [name, expected] : cases) EXPECT_EQ(WithoutExtension(name), expected) << name;
}

TEST(Files, FolderEntriesFollowLinks) {
    namespace fs = std::filesystem;
    fs::path dir = fs::temp_directory_path() / ("tarnwick-files-" + std::to_string(::getpid()));
    // Clears leftovers of an earlier run with the same process id; an existing link would make
    // create_symlink throw.
    fs::remove_all(dir);
    fs::create_directories(dir / "sub");
    std::ofstream(dir / "1.json") << "{}";
    // Link targets are relative to the folder that holds the link, not to the working directory.
    fs::create_symlink("1.json", dir / "file-link");
    fs::create_symlink("sub", dir / "folder-link");
    fs::create_symlink("missing", dir / "dangling");

    std::vector<std::tuple<std::string, bool, bool>> seen;
    ForEachFolderEntry(dir.string(), [&](const FolderEntry& e) { seen.emplace_back(e.name, e.isFile, e.isFolder); });
    // Folder order is unspecified, so the entries are sorted before the comparison.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::tuple<std::string, bool, bool>>{{"1.json", true, false},
                                                                      {"dangling", false, false},
                                                                      {"file-link", true, false},
                                                                      {"folder-link", false, true},
                                                                      {"sub", false, true}}));

    try {
        ForEachFolderEntry((dir / "none").string(), [](const FolderEntry&) {});
        // Without this line the test would pass if nothing were thrown.
        ADD_FAILURE() << "a missing folder was listed";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), ENOENT);
        EXPECT_NE(std::string(error.what()).find("Cannot list the folder '" + (dir / "none").string() + "'"),
                  std::string::npos);
    }
    fs::remove_all(dir);
}
