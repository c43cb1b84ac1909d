/*
 * Checks how the settings file is read into the port, the module list and the disallowed methods.
 * Each test writes a text to a temporary file, loads it and looks at the resulting fields. Bad
 * values inside a readable file leave a usable configuration, while a missing file or a folder
 * gives none at all.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "ScratchFolder.h"
#include "host/Config.h"

using Tarnwick::Config;

namespace {

std::optional<Config> LoadText(const std::string& text) {
    Testing::ScratchFolder folder;
    return Config::Load(folder.Write("simulator.key", text));
}

}  // namespace

TEST(ConfigLoad, ExampleOfFourLines) {
    auto c = LoadText("' settings\nport = 8081\nMODULES=Command, JsonFile; Proxy\nDISALLOWMETHODS=delete,PUT\n");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->Port, 8081);
    EXPECT_EQ(c->Modules, (std::vector<std::string>{"Command", "JsonFile", "Proxy"}));
    EXPECT_EQ(c->DisallowMethods, (std::vector<std::string>{"delete", "PUT"}));
}

TEST(ConfigLoad, PortLines) {
    // 8080 is the port when no line sets a valid one. An invalid line changes nothing, so 8081
    // followed by "x" stays 8081, while a later valid line wins.
    struct Case {
        const char* text;
        int port;
    } cases[] = {
        {"PORT=70000", 8080},
        {"PORT=-5", 8080},
        {"PORT=abc", 8080},
        {"PORT=0", 0},
        {"PORT=-0", 0},
        {"PORT=8081\nPORT=9090", 9090},
        {"PORT=8081\nPORT=x", 8081},
        {"PORT=1=2", 8080},
        {" 'PORT=8081", 8080},  // a key starting with an apostrophe matches nothing
        {"'PORT=8081", 8080},
        {"\xEF\xBB\xBFPORT=8081", 8081},
        {"port\t=\t8081\r\n", 8081},
    };
    for (const auto& c : cases) {
        auto config = LoadText(c.text);
        ASSERT_TRUE(config) << c.text;
        EXPECT_EQ(config->Port, c.port) << c.text;
    }
}

TEST(ConfigLoad, Lists) {
    // Empty items are dropped from the modules but kept among the methods, so "x, ,y" gives three
    // entries. A later line replaces the list instead of adding to it.
    auto c = LoadText("MODULES=a,,b;\nDISALLOWMETHODS=x, ,y");
    EXPECT_EQ(c->Modules, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(c->DisallowMethods, (std::vector<std::string>{"x", "", "y"}));
    c = LoadText("MODULES=a\nMODULES=b,c");
    EXPECT_EQ(c->Modules, (std::vector<std::string>{"b", "c"}));
    c = LoadText("MODULES=a\nMODULES=");
    EXPECT_TRUE(c->Modules.empty());
}

TEST(ConfigLoad, MissingFileOrFolderGivesNone) {
    EXPECT_FALSE(Config::Load("/nonexistent/simulator.key"));
    EXPECT_FALSE(Config::Load(std::filesystem::temp_directory_path().string()));
}
