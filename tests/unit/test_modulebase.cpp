#include <gtest/gtest.h>

#include "ScratchFolder.h"
#include "Sockets.h"
#include "framework/ModuleBase.h"
#include "host/Tarnhost.h"
#include "modules/ProxyModule.h"
#include "util/StringExtension.h"

using namespace Tarnwick;
using namespace Tarnwick::Modules;

namespace {

class Raiser : public ModuleBase {
public:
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

// The name is that of the object's own class, asked through the interface,
// without the namespaces around it (the listing of every module by its name
// is tested through the program).
TEST_F(ModuleNames, BareNameOfTheMostDerivedClass) {
    ProxyModule proxy;
    Raiser raiser;
    const IModule& named = proxy;
    const IModule& anonymous = raiser;
    EXPECT_EQ(named.Name(), "ProxyModule");
    EXPECT_EQ(anonymous.Name(), "Raiser");
}

TEST(StringExtensionTrimEnd, Table) {
    struct Case {
        std::optional<std::string> in;
        std::optional<std::string> out;
    } cases[] = {
        {"CommandModule", "Command"}, {"XModuleModule", "X"}, {"Module", ""},
        {"CommandModules", "CommandModules"}, {"", ""}, {std::nullopt, std::nullopt},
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
