/*
 * Checks how the text of a key file becomes a table from upload path to three fields. Each case
 * writes its text to a temporary file, loads it through the module's static function and compares
 * the whole table, so surplus entries fail as well as missing ones. A source that cannot be read
 * as a file gives an empty table instead of an error.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "ScratchFolder.h"
#include "modules/JsonBase64UploadModule.h"

using Tarnwick::Modules::Base64Entry;
using Tarnwick::Modules::Base64Table;
using Tarnwick::Modules::JsonBase64UploadModule;

namespace {

// The table is built before folder goes out of scope and deletes the file.
Base64Table LoadText(const std::string& text) {
    Testing::ScratchFolder folder;
    return JsonBase64UploadModule::LoadPrimaryKeyTable(folder.Write("base64.key", text));
}

}  // namespace

TEST(Base64Key, LinesGiveEntries) {
    struct Case {
        const char* name;
        std::string text;
        Base64Table table;
    };
    // A line counts only with exactly four fields, so "=b;;" is valid and "x=image;png" is
    // skipped. An apostrophe marks a comment only as the very first character. In the repeated
    // path case "/a/" is trimmed to "a", which is already there, so loading stops and "later" is
    // never added.
    const Case cases[] = {
        {"usual form", "uploads=image;fileName;png\n", {{"uploads", {"image", "fileName", "png"}}}},
        {"separators in the other order", "uploads;image=fileName;png", {{"uploads", {"image", "fileName", "png"}}}},
        {"field trimming", " /a/b/ = \t image\xC2\xA0 ;  name ; .png. \r\n", {{"a/b", {"image", "name", "png"}}}},
        {"three and five fields are skipped, later lines count",
         "x=image;png\ny=image;name;png;more\nz=b;n;e\n",
         {{"z", {"b", "n", "e"}}}},
        {"empty key for the root and empty fields", "=b;;\n", {{"", {"b", "", ""}}}},
        {"comments and blank lines", "'a=b;c;d\n   \n\n 'q=b;c;d\n", {{"'q", {"b", "c", "d"}}}},
        {"a tab before the path stays in the key", "\tup=b;n;e\n", {{"\tup", {"b", "n", "e"}}}},
        {"a repeated path ends the loading",
         "a=b;n;e\nc=d;n;e\n/a/=x;y;z\nlater=b;n;e\n",
         {{"a", {"b", "n", "e"}}, {"c", {"d", "n", "e"}}}},
        {"a byte-order mark and carriage returns",
         "\xEF\xBB\xBF'c\ra=b;n;e\rc=d;n;e",
         {{"a", {"b", "n", "e"}}, {"c", {"d", "n", "e"}}}},
    };
    for (const auto& c : cases) EXPECT_EQ(LoadText(c.text), c.table) << c.name;
}

TEST(Base64Key, MissingFileOrFolderGivesEmptyTable) {
    EXPECT_TRUE(JsonBase64UploadModule::LoadPrimaryKeyTable("/nonexistent/base64.key").empty());
    EXPECT_TRUE(JsonBase64UploadModule::LoadPrimaryKeyTable(std::filesystem::temp_directory_path().string()).empty());
}
