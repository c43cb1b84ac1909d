#pragma once
#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "framework/IModule.h"

namespace Tarnwick::Modules {

// A set of texts from a key file, compared exactly, in file order.
class KeySet {
public:
    bool Add(std::string value);  // false when already held
    bool Contains(const std::string& value) const { return index_.count(value) != 0; }
    const std::vector<std::string>& Items() const { return items_; }
    std::size_t Size() const { return items_.size(); }

private:
    std::vector<std::string> items_;
    std::unordered_set<std::string> index_;
};

// A table from key to value from a key file, keys compared exactly, in file order.
class LookupTable {
public:
    bool Add(std::string key, std::string value);  // false when the key is already held
    const std::string* Find(const std::string& key) const;
    const std::vector<std::pair<std::string, std::string>>& Items() const { return items_; }
    std::size_t Size() const { return items_.size(); }

private:
    std::vector<std::pair<std::string, std::string>> items_;
    std::unordered_map<std::string, std::size_t> index_;
};

using StringMap = std::vector<std::pair<std::string, std::string>>;

// The base of every module and of the server object: its event, the log, the
// answer operations, the key-file loaders and the JSON property lookups.
class ModuleBase : public IModule {
public:
    // `name` is the class's own bare name, the one constant beside it.
    explicit ModuleBase(std::string_view name);
    ~ModuleBase() override;
    ModuleBase(const ModuleBase&) = delete;
    ModuleBase& operator=(const ModuleBase&) = delete;

    void add_Event(const ModuleEventHandler& handler) final;
    void remove_Event(const ModuleEventHandler& handler) final;
    // The bare name of the object's own class.
    const std::string& Name() const final { return name_; }

    // --- The log ---------------------------------------------------------
    // One line to standard output and to the day's file in ".log"; returns
    // once the line is in both, else throws what writing it met.
    static void Log(const IncomingRequest& request, std::string_view name, std::string_view message);
    // The one-time initialisation: the folder ".log" and today's file.
    static void StaticInit();
    // Makes sure the open log file is today's.
    static void CheckLogFile();
    // Makes the next log line open the day's file again (after it was deleted).
    static void RestartLogFile();

    // --- Raw answers -----------------------------------------------------
    // The text followed by one line feed, as UTF-8; then the answer line.
    void ResponseRawText(RequestContext& context, int status, std::optional<std::string_view> text,
                         std::string_view contentType);
    // The bytes as they are; then the answer line.
    void ResponseRawBinary(RequestContext& context, int status, std::string_view bytes, std::string_view contentType);

    // --- Status envelopes ------------------------------------------------
    // Without a media type the request's preferred one chooses the format.
    void Response(RequestContext& context, int status, std::string_view message,
                  std::optional<std::string_view> mediaType = std::nullopt);
    void Response(RequestContext& context, int status, const std::vector<std::string>& list,
                  std::optional<std::string_view> mediaType = std::nullopt);
    void Response(RequestContext& context, int status, const StringMap& map,
                  std::optional<std::string_view> mediaType = std::nullopt);
    void ResponseList(RequestContext& context, int status, const std::vector<std::string>& list,
                      std::optional<std::string_view> mediaType = std::nullopt) {
        Response(context, status, list, mediaType);
    }
    void ResponseMap(RequestContext& context, int status, const StringMap& map,
                     std::optional<std::string_view> mediaType = std::nullopt) {
        Response(context, status, map, mediaType);
    }
    void ResponseBadRequest(RequestContext& context, std::string_view message,
                            std::optional<std::string_view> mediaType = std::nullopt);
    void ResponseException(RequestContext& context, const std::exception& error,
                           std::optional<std::string_view> mediaType = std::nullopt);

    // --- Key files and JSON property lookups -----------------------------
    static KeySet LoadHashSet(const std::string& file);
    static LookupTable LoadLookupTable(const std::string& file);
    // The first string value of the property `name` (a pattern piece, not
    // escaped); nullopt when none. Throws std::runtime_error for a name that
    // makes the pattern invalid.
    static std::optional<std::string> FindJsonPropertyValue(std::string_view json, std::string_view name);
    // As above, for a value made of base64 characters.
    static std::optional<std::string> FindJsonBase64Value(std::string_view json, std::string_view name);
    // The same two lookups, giving the value where it lies in `json`, which
    // must be valid UTF-8 (a decoded body): nothing is copied. With a plain
    // name any bytes may be searched; in valid UTF-8 the answer is the same.
    static std::optional<std::string_view> FindJsonPropertyValueIn(std::string_view json, std::string_view name);
    static std::optional<std::string_view> FindJsonBase64ValueIn(std::string_view json, std::string_view name);
    // True when the name holds no pattern syntax, so that the lookups match
    // it as plain text; a base64 value found with it holds only the alphabet
    // and up to two "=" at its end.
    static bool IsPlainPropertyName(std::string_view name);

protected:
    // The message of an answer line: the URL-decoded path, " returns ", the
    // status with its name, ", ", the length, the unit (" chars of " or
    // " bytes of ") and the media type as given.
    static std::string AnswerMessage(const IncomingRequest& request, int status, std::uint64_t length,
                                     std::string_view unit, std::string_view mediaType);
    bool HasEventHandlers() const;
    // Calls every subscribed handler in order, on this thread.
    void RaiseEvent(Events::ModuleEventArgs& e);

private:
    struct HandlerList {
        std::vector<ModuleEventHandler> handlers;
        const HandlerList* previous = nullptr;  // the list this one replaced
    };
    std::atomic<const HandlerList*> handlers_;
    const std::string name_;
};

}  // namespace Tarnwick::Modules
