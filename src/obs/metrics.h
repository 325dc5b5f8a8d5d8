#pragma once

// The process's metrics: what the transports, the dispatcher and the platform client count, and
// the Prometheus text that the operations listener serves. Nothing is counted until Enable runs
// (the serve run calls it when the operations listener is on), and a call costs one load then.
//
// The series updated on every call (operation and platform request durations, HTTP requests)
// are kept per thread, with no lock and no shared cache line, and summed when scraped; the rare
// ones (sessions, streams, refusals) are prometheus-cpp's own counters and gauges. Label values
// that a client chooses are bounded: an unknown method or tool is "_OTHER", an unknown protocol
// version empty.
//
// Every label value handed in is a view of text kept for the process's life that never changes
// (a literal, or what MethodLabel, ToolLabel, ErrorCodeLabel and the server's protocol versions
// give): a thread finds its series by where the texts lie.

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>

namespace zrv::obs {

namespace detail {
extern std::atomic<bool> enabled;
}

// Whether metrics are kept.
inline bool MetricsOn() { return detail::enabled.load(std::memory_order_relaxed); }
// Turns them on for the rest of the process.
void EnableMetrics();

// A tool that may appear under its own name in gen_ai_tool_name: the server registers its tools
// before anything is served, and the set is only read afterwards.
void NoteTool(std::string_view name);

using Clock = std::chrono::steady_clock;

inline double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// network_transport as the metrics write it, from the transport names the dispatcher logs with
// ("stdio", "sse", "http"); another is "_OTHER".
std::string_view TransportLabel(std::string_view transport);

// The label of a method or a tool name: itself when known, else "_OTHER" (empty stays empty).
// The view is of text kept for the process's life.
std::string_view MethodLabel(std::string_view method);
std::string_view ToolLabel(std::string_view tool);

// The error_type of a JSON-RPC error answer: its code's text ("-32602"), or "_OTHER" outside the
// codes JSON-RPC reserves.
std::string_view ErrorCodeLabel(int64_t code);

// One MCP message served, with labels from MethodLabel and ToolLabel. error_type is empty on
// success, "tool_error" for a tool's error result, the JSON-RPC error code's text for an error
// answer.
void OperationEnded(std::string_view method, std::string_view tool, std::string_view errorType,
                    std::string_view transport, std::string_view protocolVersion, double seconds);

void SessionOpened(std::string_view transport);
void SessionClosed(std::string_view transport, double seconds);

enum class Stream { kSSE, kGet };
void StreamOpened(Stream kind);
void StreamClosed(Stream kind);

// One HTTP response written by an MCP transport.
void HTTPRequest(std::string_view transport, unsigned status);

// A request refused by a limit: "max_calls", "max_calls_per_session", "body_size",
// "header_size", "dns_rebinding", "sse_message_bytes".
void Refused(std::string_view limit);

// One platform request of an API operation: its answer's status (0: none came) and duration.
void PlatformRequest(std::string_view operation, int64_t status, double seconds);

// Whether the platform health check of the readiness probe passed (1) or not (0).
void SetReady(bool ready);

// Everything kept, with the process figures, in the Prometheus text exposition format.
std::string Exposition();

}  // namespace zrv::obs
