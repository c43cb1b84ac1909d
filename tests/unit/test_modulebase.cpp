#include <gtest/gtest.h>

#include <set>
#include <string_view>

#include "ScratchFolder.h"
#include "Sockets.h"
#include "framework/ModuleBase.h"
#include "host/Tarnhost.h"
#include "platform/Text.h"
#include "util/StringExtension.h"

using namespace Tarnwick;
using namespace Tarnwick::Modules;

namespace {

class Raiser : public ModuleBase {
public:
    Raiser() : ModuleBase("Raiser") {}
    const std::vector<std::string>& AllowedMethods() const override { return methods_; }
    bool Process(RequestContext&, const std::string&) override { return false; }
    Events::ModuleEventArgs Raise(const std::string& name) {
        Events::ModuleEventArgs e(name);
        RaiseEvent(e);
        return e;
    }

private:
    std::vector<std::string> methods_;
};

struct Listener {
    int calls = 0;
    void OnEvent(IModule*, Events::ModuleEventArgs& e) {
        ++calls;
        e.Handled = true;
    }
    // Binds the object's address, so a listener must outlive its subscription. Each call builds a
    // new handler, and remove_Event has to recognise it as equal to the one added earlier.
    ModuleEventHandler Handler() { return ModuleEventHandler::Bind<Listener, &Listener::OnEvent>(this); }
};

// Modules create ".log" in the working directory: use a temporary one.
class InTempDir : public ::testing::Test {
protected:
    Testing::ScratchFolder folder{Testing::ScratchFolder::Mode::Enter};
};

using ModuleEvents = InTempDir;
using ModuleNames = InTempDir;
using ServerObject = InTempDir;

}  // namespace

TEST_F(ModuleEvents, NoSubscriberLeavesTheArgumentsUntouched) {
    Raiser r;
    auto e = r.Raise("GetModules");
    EXPECT_FALSE(e.Handled);
    EXPECT_FALSE(e.Result.has_value());
}

TEST_F(ModuleEvents, AddTwiceCallsTwiceAndRemoveTakesTheLastOne) {
    Raiser r;
    Listener a, b;
    r.add_Event(a.Handler());
    r.add_Event(b.Handler());
    r.add_Event(a.Handler());
    r.Raise("x");
    EXPECT_EQ(a.calls, 2);
    EXPECT_EQ(b.calls, 1);
    // The list was a, b, a. One removal leaves a single entry for each listener, so the next raise
    // gives 2 + 1 = 3 and 1 + 1 = 2.
    r.remove_Event(a.Handler());
    r.Raise("x");
    EXPECT_EQ(a.calls, 3);
    EXPECT_EQ(b.calls, 2);
    Listener never;
    r.remove_Event(never.Handler());  // not subscribed: nothing changes
    r.remove_Event(a.Handler());
    r.remove_Event(b.Handler());
    auto e = r.Raise("x");
    EXPECT_FALSE(e.Handled);
    EXPECT_EQ(a.calls, 3);
}

// Every name a row lists selects that row's module, and only that one: a
// name the normalisation cannot produce would never match, a name in two rows
// would hide the later one. The order of the full set is tested through the
// program's start-up lines.
TEST_F(ModuleNames, EveryKeyOfTheTableCreatesItsRowsModule) {
    std::set<std::string_view> seen;
    for (const auto& row : Tarnhost::ModuleTable()) {
        EXPECT_EQ(row.create()->Name(), row.name);
        for (auto key : row.keys) {
            EXPECT_TRUE(seen.insert(key).second) << key;
            std::string spelled = "  " + Platform::ToUpper(key) + "Module ";
            auto module = Tarnhost::CreateModuleByName(spelled);
            ASSERT_TRUE(module) << spelled;
            EXPECT_EQ(module->Name(), row.name) << spelled;
        }
    }
}

TEST(StringExtensionTrimEnd, Table) {
    struct Case {
        std::optional<std::string> in;
        std::optional<std::string> out;
    } cases[] = {
        {"CommandModule", "Command"},
        {"XModuleModule", "X"},
        {"Module", ""},
        {"CommandModules", "CommandModules"},
        {"", ""},
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(StringExtension::TrimEnd(c.in, "Module"), c.out);
}

TEST_F(ServerObject, StartsOnceAndStopsOnce) {
    std::unique_ptr<Tarnhost> host;
    // Another test may take the free port first: try another one.
    for (int attempt = 0; attempt < 5; ++attempt) {
        host = std::make_unique<Tarnhost>(std::nullopt, Testing::FreePort());
        EXPECT_FALSE(host->Stop());  // nothing runs yet
        if (host->Start()) break;
        host.reset();
    }
    ASSERT_TRUE(host);
    EXPECT_FALSE(host->Start());  // already running
    EXPECT_TRUE(host->Stop());
    EXPECT_FALSE(host->Stop());
    EXPECT_FALSE(host->Start());  // there is no way back to running
    EXPECT_FALSE(host->Stop());
}
