// The reading of a target's answer that the proxy relays: header lines as the
// HTTP client's header callback hands them over (interim answers, the final
// answer, trailers) and the body in pieces, under small limits so that the
// inputs reach them. Whatever the target sent, the answer is refused (a 502)
// or holds a status of 200..999, only the final answer's own content headers
// (none that its Connection header names, none with a control character but
// tab), and the body byte for byte within the limit.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "platform/Text.h"
#include "platform/UpstreamClient.h"

using namespace Tarnwick::Platform;

namespace {

constexpr std::array<std::string_view, 14> kNames = {
    "Content-Type",      "content-encoding", "CONTENT-LANGUAGE",    "Content-Length", "Allow",
    "Expires",           "Last-Modified",    "Content-Disposition", "Connection",     "Set-Cookie",
    "Transfer-Encoding", "Location",         "Keep-Alive",          "Content-Range"};

constexpr std::array<std::string_view, 10> kRelayable = {
    "Allow",       "Content-Disposition", "Content-Encoding", "Content-Language", "Content-Location",
    "Content-MD5", "Content-Range",       "Content-Type",     "Expires",          "Last-Modified"};

std::string LineEnd(FuzzedDataProvider& input) { return input.ConsumeBool() ? "\r\n" : "\n"; }

std::string_view WithoutLineEnd(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    return line;
}

// True when the line would read as the blank line that ends a block.
bool Blank(std::string_view line) { return WithoutLineEnd(line).empty(); }

class Feeder {
public:
    Feeder(FuzzedDataProvider& input, UpstreamAnswerReader& reader) : input_(input), reader_(reader) {}

    void Header(const std::string& line) {
        if (stopped_) return;
        if (countHeader_) headerBytes_ += line.size();
        if (!reader_.OnHeaderLine(line)) stopped_ = true;
    }

    // A block of field lines, with folded lines now and then, and the blank
    // line that ends it. `names` and `connection` get what the block holds.
    void Fields(std::set<std::string>* names, std::set<std::string>* connection) {
        std::size_t count = input_.ConsumeIntegralInRange<std::size_t>(0, 12);
        bool lastWasConnection = false;
        for (std::size_t i = 0; i < count && !stopped_; ++i) {
            std::string value = input_.ConsumeRandomLengthString(300);
            if (i > 0 && input_.ConsumeProbability<double>() < 0.15) {
                std::string line = (input_.ConsumeBool() ? " " : "\t") + value + LineEnd(input_);
                if (Blank(line)) continue;
                if (lastWasConnection && connection) AddOptions(WithoutLineEnd(line), *connection);
                Header(line);
                continue;
            }
            std::string name = input_.ConsumeBool() ? std::string(input_.PickValueInArray(kNames))
                                                    : input_.ConsumeRandomLengthString(20);
            std::string line = name + ":" + (input_.ConsumeBool() ? " " : "") + value + LineEnd(input_);
            if (Blank(line) || line.front() == ' ' || line.front() == '\t') continue;
            // The name ends at the line's first colon, wherever the parts came from.
            std::size_t colon = line.find(':');
            std::string lowerName = ToLowerAscii(TrimAscii(std::string_view(line).substr(0, colon), " \t"));
            lastWasConnection = lowerName == "connection";
            if (names) names->insert(lowerName);
            if (lastWasConnection && connection) {
                AddOptions(WithoutLineEnd(std::string_view(line).substr(colon + 1)), *connection);
            }
            Header(line);
        }
        Header(LineEnd(input_));
    }

    bool stopped_ = false;
    bool countHeader_ = true;
    std::size_t headerBytes_ = 0;

private:
    static void AddOptions(std::string_view value, std::set<std::string>& options) {
        for (std::string_view option : Split(value, ',')) options.insert(ToLowerAscii(TrimAscii(option, " \t")));
    }

    FuzzedDataProvider& input_;
    UpstreamAnswerReader& reader_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    UpstreamAnswerReader::Limits limits;
    limits.header = input.ConsumeIntegralInRange<std::size_t>(16, 4096);
    limits.body = input.ConsumeIntegralInRange<std::size_t>(0, 16384);
    bool head = input.ConsumeBool();
    UpstreamAnswerReader reader(head, limits);
    Feeder feed(input, reader);

    // Interim answers, each followed by another answer.
    for (std::size_t i = input.ConsumeIntegralInRange<std::size_t>(0, 3); i > 0; --i) {
        int status = input.ConsumeIntegralInRange<int>(100, 199);
        if (status == 101) status = 100;
        feed.Header("HTTP/1.1 " + std::to_string(status) + " Interim" + LineEnd(input));
        feed.Fields(nullptr, nullptr);
    }
    // The final answer: a status line, or junk that reads as none.
    int status = input.ConsumeIntegralInRange<int>(0, 1100);
    if (status >= 100 && status < 200 && status != 101) status = 101;
    std::string statusLine = "HTTP/1.1 " + std::to_string(status) + " Final";
    if (input.ConsumeProbability<double>() < 0.1) {
        statusLine = "X" + input.ConsumeRandomLengthString(100);
        status = input.ConsumeIntegralInRange<int>(0, 1100);
    }
    feed.Header(statusLine + LineEnd(input));
    std::set<std::string> names, connection;
    feed.Fields(&names, &connection);
    bool overHeaderLimit = feed.headerBytes_ > limits.header;
    feed.countHeader_ = false;

    // The body in pieces, some of them handed over more than once.
    std::string body;
    bool overBodyLimit = false;
    for (std::size_t i = input.ConsumeIntegralInRange<std::size_t>(0, 6); i > 0 && !feed.stopped_; --i) {
        std::string piece = input.ConsumeRandomLengthString(4096);
        for (int times = input.ConsumeIntegralInRange<int>(1, 4); times > 0 && !feed.stopped_; --times) {
            if (body.size() + piece.size() > limits.body) overBodyLimit = true;
            if (!reader.OnBody(piece)) {
                feed.stopped_ = true;
            } else {
                body += piece;
            }
        }
    }
    // Trailers.
    if (input.ConsumeBool()) feed.Fields(nullptr, nullptr);

    UpstreamResponse answer;
    bool refused = false;
    try {
        answer = reader.Finish(status);
    } catch (const UpstreamAnswerError&) {
        refused = true;
    }

    // Whatever stopped the reading, and any limit passed, refuses the answer.
    if (feed.stopped_ && !refused) std::abort();
    if ((overHeaderLimit || overBodyLimit) && !refused) std::abort();
    if ((status < 200 || status > 999) && !refused) std::abort();
    if (refused) return 0;

    if (answer.status != status) std::abort();
    if (answer.body != body || answer.body.size() > limits.body) std::abort();
    std::set<std::string> seen;
    for (const auto& header : answer.contentHeaders) {
        std::string lower = ToLowerAscii(header.name);
        bool relayable = false;
        for (std::string_view name : kRelayable) relayable |= name == header.name;
        if (!relayable || !seen.insert(lower).second) std::abort();
        // Only a field of the final answer itself, and none meant for the hop.
        if (!names.count(lower) || connection.count(lower)) std::abort();
        if (header.values.empty()) std::abort();
        for (const auto& value : header.values) {
            if (value.empty()) std::abort();
            for (char c : value) {
                auto u = static_cast<unsigned char>(c);
                if ((u < 0x20 && u != '\t') || u == 0x7F) std::abort();
            }
        }
    }
    // The length is the target's own, unless a transfer coding framed the body.
    if (answer.contentLength && (!names.count("content-length") || names.count("transfer-encoding"))) std::abort();
    return 0;
}
