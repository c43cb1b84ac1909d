#include "host/Tarnhost.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include "host/Config.h"
#include "modules/CommandModule.h"
#include "modules/JsonBase64UploadModule.h"
#include "modules/JsonFileModule.h"
#include "modules/PostFileModule.h"
#include "modules/ProxyModule.h"
#include "modules/RestfulModule.h"
#include "modules/WebServiceModule.h"
#include "platform/Console.h"
#include "platform/Files.h"
#include "platform/Text.h"
#include "platform/Threads.h"
#include "platform/WorkerPool.h"
#include "util/StringExtension.h"

namespace Tarnwick {

using namespace Modules;

namespace {

std::vector<ModuleRow>& Rows() {
    static std::vector<ModuleRow> rows = {
        {CommandModule::ClassName, {"command"}, true, &CreateModule<CommandModule>},
        {ProxyModule::ClassName, {"proxy"}, true, &CreateModule<ProxyModule>},
        {RestfulModule::ClassName, {}, true, &CreateModule<RestfulModule>},
        {WebServiceModule::ClassName, {"asmx", "webservice"}, true, &CreateModule<WebServiceModule>},
        {JsonBase64UploadModule::ClassName, {"jsonbase64upload"}, true, &CreateModule<JsonBase64UploadModule>},
        {JsonFileModule::ClassName, {"json", "jsonfile"}, true, &CreateModule<JsonFileModule>},
        {PostFileModule::ClassName, {"postfile"}, true, &CreateModule<PostFileModule>},
    };
    return rows;
}

// How long the thread "LISTENER" waits before it hands requests over again
// when memory ran out.
constexpr auto kDispatchRetryDelay = std::chrono::milliseconds(10);

std::string Join(const std::vector<std::string>& items, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += separator;
        out += items[i];
    }
    return out;
}

}  // namespace

const std::vector<ModuleRow>& Tarnhost::ModuleTable() { return Rows(); }

void Tarnhost::AddModuleRows(const std::vector<ModuleRow>& rows) {
    Rows().insert(Rows().end(), rows.begin(), rows.end());
}

Tarnhost::Tarnhost(std::optional<std::string> name, int port)
    : ModuleBase(ClassName), modules_(std::make_shared<const ModuleList>()) {
    StaticInit();
    if (!name || name->empty()) name = "Tarnhost";
    port_ = (port <= 0 || port > 65535) ? 8080 : port;
    ReloadModules();
    allowedMethods_ = ArrangeAllowedMethods();
    allowHeader_ = Join(allowedMethods_, ", ");

    std::vector<std::string> names;
    for (const auto& module : *Modules()) {
        names.push_back(StringExtension::TrimEnd(module->Name(), "Module").value_or(""));
    }
    Platform::Console::WriteLine("Loaded module(s): " + Join(names, ", "));
    Platform::Console::WriteLine("Allowed http method(s): " + allowHeader_);

    listener_ = std::make_unique<Platform::RequestListener>();
    listener_->SetRealm(*name);
    listener_->AddPrefix("http://*:" + std::to_string(port_) + "/");
}

Tarnhost::~Tarnhost() {
    // The thread reads this object until its accept fails: stop it and let it end.
    if (listenerThread_ && listenerThread_->joinable()) {
        Stop();
        listenerThread_->join();
    }
}

// Builds a new handler on each call, so removing one relies on handlers with the same object and
// method comparing equal.
ModuleEventHandler Tarnhost::Handler() { return ModuleEventHandler::Bind<Tarnhost, &Tarnhost::Module_Event>(this); }

void Tarnhost::ReloadModules() {
    {
        std::lock_guard lock(reloadMutex_);
        // A reload runs: its thread runs one more when it is done, which
        // begins after this call, so this caller holds no thread waiting.
        if (reloadRunning_) {
            reloadWanted_ = true;
            return;
        }
        reloadRunning_ = true;
    }
    std::exception_ptr error;
    for (;;) {
        error = nullptr;
        try {
            ReplaceModules();
        } catch (...) {
            error = std::current_exception();
        }
        std::lock_guard lock(reloadMutex_);
        if (!reloadWanted_) {
            reloadRunning_ = false;
            break;
        }
        reloadWanted_ = false;
    }
    if (error) std::rethrow_exception(error);
}

void Tarnhost::ReplaceModules() {
    auto next = std::make_shared<const ModuleList>(CreateModulesByConfig());
    for (const auto& module : *next) module->add_Event(Handler());
    std::shared_ptr<const ModuleList> old;
    {
        std::lock_guard lock(modulesMutex_);
        old = std::exchange(modules_, next);
    }
    for (const auto& module : *old) module->remove_Event(Handler());
}

std::shared_ptr<const ModuleList> Tarnhost::Modules() const {
    std::lock_guard lock(modulesMutex_);
    return modules_;
}

ModuleList Tarnhost::CreateModulesByConfig() {
    ModuleList list;
    std::vector<std::string> seen;
    for (const auto& name : Config::Current().Modules) {
        if (std::find(seen.begin(), seen.end(), name) != seen.end()) continue;
        seen.push_back(name);
        if (auto module = CreateModuleByName(name)) list.push_back(std::move(module));
    }
    if (!list.empty()) return list;
    for (const auto& row : ModuleTable()) {
        if (row.inFullSet) list.push_back(row.create());
    }
    return list;
}

std::shared_ptr<IModule> Tarnhost::CreateModuleByName(const std::string& name) {
    if (Platform::IsBlank(name)) return nullptr;
    std::string lowered = Platform::ToLower(Platform::Trim(name));
    std::string key;
    for (std::size_t i = 0; i < lowered.size();) {
        if (lowered.compare(i, 6, "module") == 0) {
            i += 6;
        } else {
            key += lowered[i++];
        }
    }
    for (const auto& row : ModuleTable()) {
        if (std::find(row.keys.begin(), row.keys.end(), key) != row.keys.end()) return row.create();
    }
    return nullptr;
}

std::vector<std::string> Tarnhost::ArrangeAllowedMethods() const {
    std::vector<std::string> methods;
    for (const auto& module : *Modules()) {
        for (const auto& method : module->AllowedMethods()) {
            std::string upper = Platform::ToUpper(method);
            if (std::find(methods.begin(), methods.end(), upper) == methods.end()) methods.push_back(upper);
        }
    }
    if (std::find(methods.begin(), methods.end(), "OPTIONS") == methods.end()) methods.emplace_back("OPTIONS");
    for (const auto& entry : Config::Current().DisallowMethods) {
        std::string disallowed = Platform::ToUpper(Platform::Trim(entry));
        methods.erase(std::remove(methods.begin(), methods.end(), disallowed), methods.end());
    }
    // Method names are tokens, so byte order is code unit order.
    std::sort(methods.begin(), methods.end());
    return methods;
}

void Tarnhost::Module_Event(IModule*, Events::ModuleEventArgs& e) {
    if (e.EventName == "GetModules") {
        std::vector<std::string> names;
        for (const auto& module : *Modules()) names.push_back(module->Name());
        e.Result = std::move(names);
        e.Handled = true;
    } else if (e.EventName == "Reload") {
        ReloadModules();
        e.Handled = true;
    }
}

bool Tarnhost::Start() {
    // The thread "LISTENER" runs once per server object: no start after a stop.
    if (!listener_ || isRunning_ || listener_->IsListening() || listenerThread_) return false;
    // The pool starts with a thread of its own; when even that cannot be
    // started, the start fails here rather than at the first request.
    Platform::WorkerPool::Instance();
    try {
        listener_->Start();
    } catch (const Platform::ListenerException&) {
        return false;
    }
    isRunning_ = true;
    listenerThread_.emplace([this] {
        Platform::NameThisThread("LISTENER");
        DispatchRequest();
    });
    return true;
}

// Does nothing and returns false unless the server is running, so Program::Main may call it after
// a failed Start. The flag is cleared first so that the accept loop does not go round again.
bool Tarnhost::Stop() {
    if (!listener_ || !isRunning_ || !listener_->IsListening()) return false;
    isRunning_ = false;
    listener_->Stop();
    return true;
}

void Tarnhost::DispatchRequest() {
    // Every request waiting when the thread wakes is taken, and queued as one
    // work item each, with one hand-over to the pool.
    std::vector<std::shared_ptr<Platform::RequestContext>> contexts;
    std::vector<Platform::WorkerPool::Work> work;
    while (isRunning_) {
        try {
            if (work.empty()) {
                if (contexts.empty()) listener_->GetContexts(contexts);
                // Copies: when memory runs out half-way, every request is still here.
                work.reserve(contexts.size());
                for (const auto& context : contexts) {
                    work.emplace_back([this, context] { Process(*context, std::string()); });
                }
                contexts.clear();
            }
            Platform::WorkerPool::Instance().Post(work);
        } catch (const std::bad_alloc&) {
            // Out of memory: the requests in hand wait a moment and are handed
            // over again; this thread must not end, or nothing is answered again.
            if (!contexts.empty()) work.clear();
            std::this_thread::sleep_for(kDispatchRetryDelay);
        } catch (const std::exception&) {
            // The listener was stopped: the loop ends quietly. Anything else
            // would leave the server deaf, so it ends the process.
            if (isRunning_) throw;
        }
    }
}

bool Tarnhost::Process(Platform::RequestContext& context, const std::string&) {
    const auto& request = context.Request();
    const std::string& method = request.HttpMethod();
    // Raw UTF-8 in the target can carry C1 controls into the logged URL.
    const std::string loggedUrl = Platform::EscapeControls(request.Url());
    try {
        if (Platform::EqualsIgnoreCase(method, "options")) {
            Log(request, Name(), loggedUrl);
            context.Response().AddHeader("Allow", allowHeader_);
            ResponseRawText(context, 200, std::nullopt, "text/plain");
            return true;
        }
        bool allowed = std::any_of(allowedMethods_.begin(), allowedMethods_.end(),
                                   [&](const std::string& m) { return Platform::EqualsIgnoreCase(m, method); });
        if (!allowed) {
            Log(request, Name(), loggedUrl);
            const auto& disallowed = Config::Current().DisallowMethods;
            bool isDisallowed = std::any_of(disallowed.begin(), disallowed.end(), [&](const std::string& m) {
                return Platform::EqualsIgnoreCase(Platform::Trim(m), method);
            });
            Response(
                context, 405,
                isDisallowed ? "'" + method + "' method is disallowed." : "No module support '" + method + "' method.");
            return false;
        }

        std::string decoded = Platform::UrlDecode(request.AbsolutePath());
        std::string path(Platform::TrimAsciiStart(decoded, "/"));

        if (Platform::EqualsIgnoreCase(method, "get") && path == "favicon.ico") {
            if (Platform::IsFile("favicon.ico")) {
                ResponseRawBinary(context, 200, Platform::ReadAllBytes("favicon.ico"), "image/x-icon");
            } else {
                Response(context, 404, "favicon.ico is not found.");
            }
            return true;
        }

        std::int64_t length = request.ContentLength64();
        Log(request, Name(), length != 0 ? loggedUrl + " with " + std::to_string(length) + " bytes" : loggedUrl);

        auto modules = Modules();
        for (const auto& module : *modules) {
            if (module->Process(context, path)) return true;
        }
        Response(context, 406, "No module can handle this request.");
        return false;
    } catch (const std::exception& error) {
        AnswerError(context, error);
        return false;
    } catch (...) {
        AnswerError(context, std::runtime_error("An unknown error occurred."));
        return false;
    }
}

// Discards what a module has already put into a response that is still open, so the error envelope
// does not follow half an answer. If even that fails, closing the response at least ends the
// exchange.
void Tarnhost::AnswerError(Platform::RequestContext& context, const std::exception& error) {
    try {
        if (!context.Response().IsClosed()) context.Response().TakeBody();
        ResponseException(context, error);
    } catch (...) {
        context.Response().Close();
    }
}

}  // namespace Tarnwick
