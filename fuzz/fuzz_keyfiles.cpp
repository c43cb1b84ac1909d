// The settings file and every key file, read by their own loaders and by the
// constructors of the modules that own them.
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "framework/ModuleBase.h"
#include "host/Config.h"
#include "modules/JsonBase64UploadModule.h"
#include "modules/JsonFileModule.h"
#include "modules/ProxyModule.h"
#include "modules/RestfulModule.h"
#include "modules/WebServiceModule.h"

using namespace Tarnwick;

// Writes the same input bytes under all seven key file names, then runs each reader over them. No
// result is compared, so an input fails only through a crash, a sanitizer report or an exception,
// as nothing here catches one.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Runs once per process: a second call would overwrite the remembered scratch path, leaving
    // the first folder behind at exit.
    static const bool ready = [] {
        FuzzSupport::EnterScratchDirectory();
        return true;
    }();
    (void)ready;
    std::string content(reinterpret_cast<const char*>(data), size);
    for (const char* name :
         {"simulator.key", "json.key", "query.key", "rest.key", "asmx.key", "proxy.key", "base64.key"}) {
        // Relative names land in the scratch directory, and truncation leaves nothing of the
        // previous input.
        FuzzSupport::WriteFile(name, content);
    }
    (void)Config::Load("simulator.key");
    (void)Modules::ModuleBase::LoadHashSet("rest.key");
    (void)Modules::ModuleBase::LoadLookupTable("asmx.key");
    // Constructed anew for each input, after the writes, because the constructors read the key
    // files.
    Modules::JsonFileModule json;
    Modules::RestfulModule rest;
    Modules::WebServiceModule asmx;
    Modules::ProxyModule proxy;
    Modules::JsonBase64UploadModule upload;
    return 0;
}
