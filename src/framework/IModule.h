#pragma once
#include <string>
#include <vector>

#include "framework/ModuleEventArgs.h"
#include "platform/Http.h"

namespace Tarnwick::Modules {

using Platform::IncomingRequest;
using Platform::OutgoingResponse;
using Platform::RequestContext;

class IModule;

// A handler of a module's event: one operation bound to one object. Two
// handlers are equal when they call the same operation on the same object.
class ModuleEventHandler {
public:
    template <class T, void (T::*Method)(IModule*, Events::ModuleEventArgs&)>
    static ModuleEventHandler Bind(T* object) {
        return ModuleEventHandler(object, [](void* o, IModule* sender, Events::ModuleEventArgs& e) {
            (static_cast<T*>(o)->*Method)(sender, e);
        });
    }

    void operator()(IModule* sender, Events::ModuleEventArgs& e) const { thunk_(object_, sender, e); }
    bool operator==(const ModuleEventHandler& other) const {
        return object_ == other.object_ && thunk_ == other.thunk_;
    }

private:
    using Thunk = void (*)(void*, IModule*, Events::ModuleEventArgs&);
    ModuleEventHandler(void* object, Thunk thunk) : object_(object), thunk_(thunk) {}
    void* object_;
    Thunk thunk_;
};

// The contract of every request handler.
class IModule {
public:
    virtual ~IModule() = default;
    virtual void add_Event(const ModuleEventHandler& handler) = 0;
    virtual void remove_Event(const ModuleEventHandler& handler) = 0;
    // The module's name in log lines and module lists.
    virtual const std::string& Name() const = 0;
    // The HTTP methods the module declares, spelled as the module writes them.
    virtual const std::vector<std::string>& AllowedMethods() const = 0;
    // Answers the request and returns true, or returns false to pass it on
    // without having written to the response. `path` is the module path.
    virtual bool Process(RequestContext& context, const std::string& path) = 0;
};

}  // namespace Tarnwick::Modules
