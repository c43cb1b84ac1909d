// The XML adapter and the helpers the web-service module applies to a parsed
// request: namespace removal, descendant search and text values.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "FuzzSupport.h"
#include "platform/Text.h"
#include "platform/Xml.h"
#include "util/XElementExtension.h"

using namespace Tarnwick;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Relative names in a document must never reach a file: run where a probe would show.
    static const bool ready = [] {
        FuzzSupport::EnterScratchDirectory({{"secret.txt", "outside"}});
        return true;
    }();
    (void)ready;
    std::string text = Platform::DecodeUtf8(std::string_view(reinterpret_cast<const char*>(data), size));
    std::optional<Platform::XmlElementNode> element;
    if (!XElementExtension::TryParse(text, element) || !element) return 0;
    // No entity may bring in the content of a file.
    if (element->Value().find("outside") != std::string::npos && text.find("outside") == std::string::npos) {
        std::abort();
    }
    Platform::XmlElementNode bare = XElementExtension::RemoveAllNamespaces(*element);
    if (const auto* first = bare.FirstElement()) {
        (void)bare.Descendants(first->Name());
        (void)first->Value();
    }
    return 0;
}
