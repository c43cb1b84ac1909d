#include <gtest/gtest.h>

#include "ScratchFolder.h"
#include "Sockets.h"
#include "framework/ModuleBase.h"
#include "host/Tarnhost.h"
#include "modules/CommandModule.h"
#include "modules/JsonBase64UploadModule.h"
#include "modules/JsonFileModule.h"
#include "modules/PostFileModule.h"
#include "modules/ProxyModule.h"
#include "modules/RestfulModule.h"
#include "modules/WebServiceModule.h"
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

TEST_F(ModuleNames, BareClassNames) {
    EXPECT_EQ(CommandModule().Name(), "CommandModule");
    EXPECT_EQ(ProxyModule().Name(), "ProxyModule");
    EXPECT_EQ(RestfulModule().Name(), "RestfulModule");
    EXPECT_EQ(WebServiceModule().Name(), "WebServiceModule");
    EXPECT_EQ(JsonBase64UploadModule().Name(), "JsonBase64UploadModule");
    EXPECT_EQ(JsonFileModule().Name(), "JsonFileModule");
    EXPECT_EQ(PostFileModule().Name(), "PostFileModule");
    EXPECT_EQ(Raiser().Name(), "Raiser");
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
