#include "modules/CommandModule.h"

#include <cerrno>
#include <chrono>
#include <mutex>
#include <system_error>
#include <thread>

#include "BuildInfo.h"
#include "platform/Console.h"
#include "platform/Files.h"
#include "platform/Text.h"
#include "platform/WorkerPool.h"

namespace Tarnwick::Modules {

namespace {

// isFolder is also set for a link to a folder, and GetFolderSize relies on that to tell such a
// link from a link to a file.
struct DirEntry {
    std::string name;
    bool isFolder;
};

// The entries of a folder, a dangling link counted as a file.
std::vector<DirEntry> ListFolderOrThrow(const std::string& folder) {
    // The listing is complete before it is returned, so ExecuteLogClear does not delete files
    // while the folder is still being read.
    std::vector<DirEntry> entries;
    Platform::ForEachFolderEntry(folder, [&](const Platform::FolderEntry& entry) {
        entries.push_back({std::string(entry.name), entry.isFolder});
    });
    return entries;
}

// A file name as the lists show it: without its extension, and as text, since
// the file system holds any bytes (a name from another system's code page).
std::string ShownName(std::string_view fileName) { return Platform::DecodeUtf8(Platform::WithoutExtension(fileName)); }

// Missing permission is the one kind of failure that ExecuteLogClear reports; it passes over other
// errors.
bool IsRefusal(int error) { return error == EACCES || error == EPERM; }

// "1.2.1.423" as four plain decimal numbers; nullopt when it is no version.
std::optional<std::string> NormaliseVersion(std::string_view text) {
    auto parts = Platform::Split(text, '.');
    if (parts.empty() || parts.size() > 4) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < 4; ++i) {
        std::uint64_t value = 0;
        if (i < parts.size()) {
            auto part = parts[i];
            if (part.empty() || part.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
            auto number = Platform::ParseUnsigned(part, INT32_MAX);
            if (!number) return std::nullopt;
            value = *number;
        }
        if (i) out += '.';
        out += std::to_string(value);
    }
    return out;
}

}  // namespace

// Stands ahead of StaticInit because a specialisation must be declared before its first use.
// Without the build macro it yields nullopt, and StaticInit falls back to "Tarnhost".
template <>
std::optional<AssemblyProductAttribute> CommandModule::GetAssemblyAttribute<AssemblyProductAttribute>() {
#ifdef TARNWICK_PRODUCT_NAME
    return AssemblyProductAttribute{TARNWICK_PRODUCT_NAME};
#else
    return std::nullopt;
#endif
}

template <>
std::optional<AssemblyVersionAttribute> CommandModule::GetAssemblyAttribute<AssemblyVersionAttribute>() {
#ifdef TARNWICK_VERSION
    return AssemblyVersionAttribute{TARNWICK_VERSION};
#else
    return std::nullopt;
#endif
}

void CommandModule::StaticInit() {
    static std::once_flag once;
    std::call_once(once, [] {
        auto product = GetAssemblyAttribute<AssemblyProductAttribute>();
        std::string name = product && !product->Product.empty() ? product->Product : "Tarnhost";
        auto version = GetAssemblyAttribute<AssemblyVersionAttribute>();
        std::optional<std::string> number = version ? NormaliseVersion(version->Version) : std::nullopt;
        versionText = name + " v" + number.value_or("0");
    });
}

CommandModule::CommandModule()
    : ModuleBase(ClassName),
      allowedMethods_{"GET"},
      commands{
          {"@commands", {"List all commands.", &CommandModule::ListCommands}},
          {"@keys", {"List all key file.", &CommandModule::ListKeyFiles}},
          {"@log.clear", {"Delete all logs.", &CommandModule::ExecuteLogClear}},
          {"@log.list", {"List all log files.", &CommandModule::ListLogFiles}},
          {"@log.size", {"Display log size in bytes.", &CommandModule::ShowLogSize}},
          {"@modules", {"List all loaded modules.", &CommandModule::ListModules}},
          {"@panel", {"Display a control panel for commands.", &CommandModule::ShowPanel}},
          {"@reload", {"Reload modules.", &CommandModule::ExecuteReload}},
          {"@shutdown", {"Stop simulator.", &CommandModule::ExecuteShutdown}},
          {"@version", {"Display simulator version.", &CommandModule::ShowVersion}},
      } {
    StaticInit();
}

// "@Version" runs ShowVersion and a bare "@" lists the commands. An unknown name such as "@foo"
// returns false without an answer, so a later module may still take it.
bool CommandModule::Process(RequestContext& context, const std::string& path) {
    if (path.empty() || path[0] != '@') return false;
    // Neither trimmed nor cut: "@version/" is not a command.
    std::string key = path == "@" ? std::string("@commands") : Platform::ToLower(path);
    for (const auto& [name, entry] : commands) {
        if (name == key) {
            (this->*entry.handler)(context);
            return true;
        }
    }
    return false;
}

void CommandModule::ListCommands(RequestContext& context) {
    StringMap map;
    map.reserve(commands.size());
    for (const auto& [name, entry] : commands) map.emplace_back(name, entry.description);
    ResponseMap(context, 200, map);
}

void CommandModule::ListKeyFiles(RequestContext& context) {
    std::vector<std::string> names;
    for (const auto& entry : ListFolderOrThrow(".")) {
        if (entry.isFolder) continue;
        if (entry.name.size() < 4 || entry.name.compare(entry.name.size() - 4, 4, ".key") != 0) continue;
        names.push_back(ShownName(entry.name));
    }
    ResponseList(context, 200, names);
}

void CommandModule::ExecuteLogClear(RequestContext& context) {
    std::vector<DirEntry> entries;
    try {
        entries = ListFolderOrThrow(".log");
    } catch (const std::system_error& error) {
        // A missing folder or an I/O error ends the clearing quietly.
        if (IsRefusal(error.code().value())) throw;
    }
    bool deleted = false;
    for (const auto& entry : entries) {
        if (entry.isFolder) continue;
        std::string path = ".log/" + entry.name;
        std::error_code error = Platform::RemoveFile(path);
        if (!error) {
            deleted = true;
            continue;
        }
        int e = error.value();
        if (e == ENOENT) continue;
        if (IsRefusal(e)) {
            if (deleted) RestartLogFile();
            throw std::system_error(error, "Cannot delete the file '" + path + "'");
        }
        break;
    }
    // The day's file may be gone: the next line creates it again. Without the
    // folder the log keeps its open file, as there is nowhere to reopen it.
    if (deleted) RestartLogFile();
    Response(context, 200, "Cleared");
}

void CommandModule::ListLogFiles(RequestContext& context) {
    std::vector<std::string> names;
    for (const auto& entry : ListFolderOrThrow(".log")) {
        if (!entry.isFolder) names.push_back(ShownName(entry.name));
    }
    ResponseList(context, 200, names);
}

void CommandModule::ShowLogSize(RequestContext& context) {
    Response(context, 200, std::to_string(GetFolderSize(".log")));
}

void CommandModule::ListModules(RequestContext& context) {
    Events::ModuleEventArgs e("GetModules");
    if (HasEventHandlers()) RaiseEvent(e);
    // Without a handler, or with one that does not know the event, Handled stays false and the
    // client gets a 500.
    if (e.Handled && e.Result) {
        ResponseList(context, 200, *e.Result);
    } else {
        Response(context, 500, "Cannot get modules.");
    }
}

void CommandModule::ExecuteReload(RequestContext& context) {
    // The answer goes out first: the reload replaces this very module.
    Response(context, 200, "Reloading Configs ...");
    if (HasEventHandlers()) {
        Events::ModuleEventArgs e("Reload");
        RaiseEvent(e);
    }
}

void CommandModule::ExecuteShutdown(RequestContext& context) {
    Response(context, 200, "Shutting Down ...");
    // The delay gives the answer time to reach the client, as Exit ends the whole process.
    ExecuteDelayAction(500, [] { Platform::Console::Exit(0); });
}

void CommandModule::ShowVersion(RequestContext& context) { Response(context, 200, versionText); }

std::int64_t CommandModule::GetFolderSize(const std::string& folder) {
    std::int64_t total = 0;
    for (const auto& entry : ListFolderOrThrow(folder)) {
        std::string path = folder + "/" + entry.name;
        std::error_code error;
        // Links to folders are not followed, so a loop of links cannot trap the walk.
        auto status = Platform::StatusOf(path, false, error);
        if (!status) {
            if (error == std::errc::no_such_file_or_directory) continue;  // gone since the listing
            throw std::system_error(error, "Cannot read the size of '" + path + "'");
        }
        if (status->isFolder) {
            total += GetFolderSize(path);
            continue;
        }
        if (status->isLink) {
            if (entry.isFolder) continue;
            status = Platform::StatusOf(path, true, error);
            if (!status) continue;  // dangling link
        }
        total += static_cast<std::int64_t>(status->size);
    }
    return total;
}

// Returns at once; the wait occupies one pool worker. The action is moved into the work item
// because it must outlive this call.
void CommandModule::ExecuteDelayAction(int milliseconds, std::function<void()> action) {
    Platform::WorkerPool::QueueUserWorkItem([milliseconds, action = std::move(action)] {
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
        action();
    });
}

}  // namespace Tarnwick::Modules
