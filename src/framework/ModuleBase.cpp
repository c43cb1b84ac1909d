#include "framework/ModuleBase.h"

#include <algorithm>
#include <ctime>
#include <vector>

#include "framework/Log.h"
#include "platform/Text.h"
#include "platform/Threads.h"

namespace Tarnwick::Modules {

namespace {

std::once_flag staticInitOnce;

// "HH:mm:ss.fff" of the local time now.
void AppendTimeStamp(std::string& out) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // localtime_r takes a lock inside the C library; do it once a second per thread.
    static thread_local std::time_t cachedSecond = -1;
    static thread_local char cached[9];
    if (ts.tv_sec != cachedSecond) {
        std::tm tm{};
        localtime_r(&ts.tv_sec, &tm);
        std::strftime(cached, sizeof cached, "%H:%M:%S", &tm);
        cachedSecond = ts.tv_sec;
    }
    out.append(cached, 8);
    auto ms = static_cast<int>(ts.tv_nsec / 1000000);
    out += '.';
    out += static_cast<char>('0' + ms / 100);
    out += static_cast<char>('0' + ms / 10 % 10);
    out += static_cast<char>('0' + ms % 10);
}

}  // namespace

bool KeySet::Add(std::string value) {
    if (!index_.insert(value).second) return false;
    items_.push_back(std::move(value));
    return true;
}

bool LookupTable::Add(std::string key, std::string value) {
    if (!index_.emplace(key, items_.size()).second) return false;
    items_.emplace_back(std::move(key), std::move(value));
    return true;
}

const std::string* LookupTable::Find(const std::string& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &items_[it->second].second;
}

ModuleBase::ModuleBase(std::string_view name) : handlers_(new HandlerList{}), name_(name) { StaticInit(); }

void ModuleBase::StaticInit() {
    std::call_once(staticInitOnce, [] { DayLog::Instance().Open(); });
}

void ModuleBase::CheckLogFile() { DayLog::Instance().CheckLogFile(); }

void ModuleBase::RestartLogFile() { DayLog::Instance().Reopen(); }

// A raise may still read a list that a change has replaced, so replaced
// lists stay, chained to their successors, until the module goes: a module
// changes its list a few times in its life (its subscriber comes and goes).
ModuleBase::~ModuleBase() {
    const HandlerList* list = handlers_.load(std::memory_order_acquire);
    while (list) {
        const HandlerList* previous = list->previous;
        delete list;
        list = previous;
    }
}

void ModuleBase::add_Event(const ModuleEventHandler& handler) {
    const HandlerList* current = handlers_.load(std::memory_order_acquire);
    for (;;) {
        auto* next = new HandlerList{current->handlers, current};
        next->handlers.push_back(handler);
        if (handlers_.compare_exchange_weak(current, next, std::memory_order_acq_rel, std::memory_order_acquire)) {
            return;
        }
        delete next;
    }
}

void ModuleBase::remove_Event(const ModuleEventHandler& handler) {
    const HandlerList* current = handlers_.load(std::memory_order_acquire);
    for (;;) {
        auto last = std::find(current->handlers.rbegin(), current->handlers.rend(), handler);
        if (last == current->handlers.rend()) return;
        auto* next = new HandlerList{current->handlers, current};
        next->handlers.erase(next->handlers.begin() + (std::distance(last, current->handlers.rend()) - 1));
        if (handlers_.compare_exchange_weak(current, next, std::memory_order_acq_rel, std::memory_order_acquire)) {
            return;
        }
        delete next;
    }
}

bool ModuleBase::HasEventHandlers() const { return !handlers_.load(std::memory_order_acquire)->handlers.empty(); }

void ModuleBase::RaiseEvent(Events::ModuleEventArgs& e) {
    const HandlerList* list = handlers_.load(std::memory_order_acquire);
    for (const auto& handler : list->handlers) handler(this, e);
}

void ModuleBase::Log(const IncomingRequest& request, std::string_view name, std::string_view message) {
    static thread_local const std::string threadId = std::to_string(Platform::ThreadNumber());
    std::string line;
    line.reserve(64 + name.size() + message.size());
    line += '[';
    AppendTimeStamp(line);
    line += "] INFO\t[";
    line += threadId;
    line += "] ";
    line += request.RemoteAddress();
    line += ' ';
    line += name;
    line += ' ';
    line += Platform::ToUpper(request.HttpMethod());
    line += ' ';
    line += message;
    line += ".\n";

    DayLog::Instance().Write(line);
}

}  // namespace Tarnwick::Modules
