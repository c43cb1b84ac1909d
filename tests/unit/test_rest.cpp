#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "ScratchFolder.h"
#include "modules/RestfulModule.h"
#include "platform/Files.h"
#include "util/StringExtension.h"

using namespace Tarnwick;
using namespace Tarnwick::Modules;
namespace fs = std::filesystem;

TEST(GetObjectIndex, IndexNumberRule) {
    using std::string_literals::operator""s;
    const std::optional<std::uint64_t> none;
    const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
        {"12", 12},
        {"users/12", 12},
        {"/users/12/", 12},
        {"users//12//", 12},
        {"users/007", 7},
        {"users/+7", 7},
        {"users/-0", 0},
        {"users/ \t7\r\n", 7},
        {"users/7\0\0"s, 7},
        {"users/18446744073709551615", UINT64_MAX},
        {"users/18446744073709551616", none},
        {"users/99999999999999999999", none},
        {"users/-5", none},
        {"users/12a", none},
        {"users/1.5", none},
        {"users/+-1", none},
        {"users/+", none},
        {"users/7\0x"s, none},
        {"users/\xC2\xA0"
         "7",
         none},  // U+00A0 is white space but no blank of the number rule
        {"users", none},
        {"12/users", none},
        {"", none},
        {"  ", none},
        {"\xE3\x80\x80", none},  // U+3000
        {"/", none},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(StringExtension::GetObjectIndex(text), expected) << '"' << text << '"';
    }
}

TEST(RestfulModule, ObjectFolderDropsLastSegmentAndSlashesAroundIt) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"api/users/7", "api/users"},    {"api/users/7/", "api/users"},        {"api/users//7", "api/users"},
        {"api/users//7//", "api/users"}, {"api/users/sub/7", "api/users/sub"}, {"API/Users/7", "API/Users"},
    };
    for (const auto& [path, folder] : cases) EXPECT_EQ(RestfulModule::ObjectFolder(path), folder) << path;
}

class RestFolder : public ::testing::Test {
protected:
    void Touch(const std::string& name) const { std::ofstream(dir_ / name) << "x"; }
    std::string Folder() const { return dir_.string(); }

    Testing::ScratchFolder scratch_;
    const fs::path dir_ = scratch_.Path();
};

TEST_F(RestFolder, IdListIsNumericWithDuplicatesAndSkipsFoldersAndOthers) {
    // A name counts when the part before its last extension is a number: "012.json" gives 12 and "
    // 3 .txt" gives 3, but "7.json.bak" leaves "7.json", which is none. "2.json" and "2.xml" both
    // count, hence 2 twice.
    for (auto name : {"2.json", "10.txt", "2.xml", "012.json", "abc.json", "7.json.bak", "9", ".5", " 3 .txt"}) {
        Touch(name);
    }
    fs::create_directories(dir_ / "12");
    fs::create_directories(dir_ / "40.json");
    EXPECT_EQ(RestfulModule::GetIdList(Folder()), (std::vector<std::uint64_t>{2, 2, 3, 9, 10, 12}));
    EXPECT_EQ(RestfulModule::FindNextId(Folder()), 13u);
}

TEST_F(RestFolder, NextIdCountsOnlyNumberedFiles) {
    EXPECT_EQ(RestfulModule::FindNextId(Folder()), 1u);
    for (auto name : {"3.json", "10.txt", "abc.json", "7.json.bak"}) Touch(name);
    fs::create_directories(dir_ / "12");
    // The highest file number is 10, so the next is 11; the folder named 12 does not count.
    EXPECT_EQ(RestfulModule::FindNextId(Folder()), 11u);
    Touch("18446744073709551615.json");
    // No id follows the largest 64-bit value, and wrapping round to 0 is not accepted.
    EXPECT_THROW(RestfulModule::FindNextId(Folder()), std::overflow_error);
}

TEST_F(RestFolder, FindFileMatchesTheExactNumberAloneOrBeforeADot) {
    for (auto name : {"5", "5.json", "5.txt", "5.json.bak", "5.", "05.json", "5json", "50.json", "15.json"}) {
        Touch(name);
    }
    fs::create_directories(dir_ / "5.d");
    // Here the text before the first dot must be exactly "5", so "5.json.bak" matches although the
    // id list skips such names, and "05.json" does not.
    auto files = RestfulModule::FindFile(Folder() + "/5", 5);
    // Directory order is unspecified, so the result is sorted before comparing.
    std::sort(files.begin(), files.end());
    std::vector<std::string> expected;
    for (auto name : {"5", "5.", "5.json", "5.json.bak", "5.txt"}) expected.push_back(Folder() + "/" + name);
    EXPECT_EQ(files, expected);
    // A missing folder gives an empty list, not an exception.
    EXPECT_TRUE(RestfulModule::FindFile(Folder() + "/missing/5", 5).empty());
}

// On some file systems every folder made again is a new inode, so a client
// that creates and deletes one collection over and over meets a new folder
// each time: what is kept of folders must stay bounded, and a folder whose
// knowledge went is listed afresh.
TEST_F(RestFolder, KnowledgeOfCollectionsStaysBoundedHoweverManyFolders) {
    std::uint64_t kept = 0;
    for (int i = 0; i < 2000; ++i) {
        const fs::path folder = dir_ / ("c" + std::to_string(i));
        fs::create_directory(folder);
        ASSERT_EQ(RestfulModule::CreateNumberedFile(Platform::Folder(folder.string()), "txt", "x"), 1u);
        kept = std::max<std::uint64_t>(kept, RestfulModule::KeptCollectionCount());
    }
    EXPECT_LE(kept, 300u);
    std::ofstream(dir_ / "c0" / "41.json") << "x";
    EXPECT_EQ(RestfulModule::CreateNumberedFile(Platform::Folder((dir_ / "c0").string()), "txt", "x"), 42u);
}
