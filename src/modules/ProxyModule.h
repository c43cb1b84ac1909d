#pragma once
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "framework/ModuleBase.h"

namespace Tarnwick::Platform {
struct UpstreamRequest;
struct UpstreamResponse;
}  // namespace Tarnwick::Platform

namespace Tarnwick::Modules {

// Forwards requests under the path prefixes of proxy.key to their target base
// URLs and relays the target's status, content headers and body.
class ProxyModule : public ModuleBase {
public:
    static constexpr std::string_view ClassName = "ProxyModule";

    ProxyModule();
    const std::vector<std::string>& AllowedMethods() const override { return allowedMethods_; }
    bool Process(RequestContext& context, const std::string& path) override;

private:
    void Proxy(RequestContext& context, const std::string& url);
    static std::optional<Platform::UpstreamResponse> InvokeTarget(const Platform::UpstreamRequest& request);

    LookupTable table_;
    // The first minKeyLength_ characters of a prefix to every prefix that
    // begins with them, in file order.
    std::unordered_map<std::string, std::vector<std::string>> groups_;
    std::vector<std::string> allowedMethods_;
    int minKeyLength_ = 0;
};

}  // namespace Tarnwick::Modules
