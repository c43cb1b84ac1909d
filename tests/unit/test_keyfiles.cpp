#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "ScratchFolder.h"
#include "framework/ModuleBase.h"

using Tarnwick::Modules::ModuleBase;

namespace {

using Table = std::vector<std::pair<std::string, std::string>>;
using Set = std::vector<std::string>;

// Runs each test in a fresh folder, as the modules read key files from the
// working directory.
class KeyFiles : public ::testing::Test {
protected:
    static void Write(const std::string& name, const std::string& bytes) {
        std::ofstream(name, std::ios::binary) << bytes;
    }
    static Table LoadTable(const std::string& bytes) {
        Write("t.key", bytes);
        return ModuleBase::LoadLookupTable("t.key").Items();
    }
    static Set LoadSet(const std::string& bytes) {
        Write("s.key", bytes);
        return ModuleBase::LoadHashSet("s.key").Items();
    }

private:
    Testing::ScratchFolder folder_{Testing::ScratchFolder::Mode::Enter};
};

TEST_F(KeyFiles, LookupTableLines) {
    struct Case {
        std::string text;
        Table expected;
    } cases[] = {
        {"\xEF\xBB\xBF'a=1\nb=2", {{"b", "2"}}},  // BOM, then a comment
        {"  'a=1", {{"'a", "1"}}},                // blanks before the apostrophe: an entry
        {"a=1=2\nb\nc=3", {{"c", "3"}}},          // two "=" or none: skipped
        {"=1\nb=", {{"", "1"}, {"b", ""}}},       // empty key, empty value
        {" / /orders/ / = \t x y \xC2\xA0\n",
         {{"orders", "x y"}}},       // blanks and slashes off the key, White_Space off the value
        {"a\t= 1", {{"a\t", "1"}}},  // a tab stays with the key
        {"a=first\na=second\nA=upper", {{"a", "first"}, {"A", "upper"}}},
        {"x=1\ry=2\r\nz=3\r", {{"x", "1"}, {"y", "2"}, {"z", "3"}}},
        {"\n \t\n' only comments\n\xE3\x80\x80\n", {}},
        {std::string("\xFF\xFE"
                     "a\0=\0"
                     "1\0",
                     8),
         {{"a", "1"}}},  // UTF-16 LE with BOM
        {"k=\xFF", {{"k", "\xEF\xBF\xBD"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(LoadTable(c.text), c.expected) << c.text;
}

TEST_F(KeyFiles, HashSetLines) {
    // An apostrophe marks a comment only at the very start of a line, after any byte-order mark,
    // so "  'id " is an item. Here "=" has no special role.
    struct Case {
        std::string text;
        Set expected;
    } cases[] = {
        {"\xEF\xBB\xBF'id\nid", {"id"}},
        {"  'id ", {"'id"}},
        {" id \n\tid\nID\nid\xE2\x80\x80", {"id", "ID"}},  // trimmed of White_Space, case kept
        {"b\ra\rb", {"b", "a"}},                           // file order, each once
        {"a=b", {"a=b"}},
    };
    for (const auto& c : cases) EXPECT_EQ(LoadSet(c.text), c.expected) << c.text;
}

TEST_F(KeyFiles, MissingFolderOrUnreadableGivesEmpty) {
    EXPECT_EQ(ModuleBase::LoadHashSet("missing.key").Size(), 0u);
    EXPECT_EQ(ModuleBase::LoadLookupTable("missing.key").Size(), 0u);
    std::filesystem::create_directory("folder.key");
    EXPECT_EQ(ModuleBase::LoadHashSet("folder.key").Size(), 0u);
    EXPECT_EQ(ModuleBase::LoadLookupTable("folder.key").Size(), 0u);
    // The root user can read a file whatever its permissions, so the check would fail for that
    // user.
    if (::geteuid() != 0) {
        Write("locked.key", "a=1\n");
        std::filesystem::permissions("locked.key", std::filesystem::perms::none);
        EXPECT_EQ(ModuleBase::LoadLookupTable("locked.key").Size(), 0u);
    }
}

}  // namespace
