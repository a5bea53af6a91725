// The MCP client's error: what failed on the way (transport), in what came back (protocol), what
// the server answered (server), or that no reply came in time.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace corvane::mcp {

struct McpError {
    enum class Kind : std::uint8_t { Transport, Protocol, Server, Timeout };
    Kind kind = Kind::Transport;
    std::string text;                     // Transport, Protocol: the detail; Server: the message
    std::int64_t code = 0;                // Server
    std::chrono::nanoseconds timeout{0};  // Timeout

    static McpError transport(std::string t) { return {Kind::Transport, std::move(t), 0, {}}; }
    static McpError protocol(std::string t) { return {Kind::Protocol, std::move(t), 0, {}}; }
    static McpError server(std::int64_t c, std::string m) { return {Kind::Server, std::move(m), c, {}}; }
    static McpError timed_out(std::chrono::nanoseconds d) { return {Kind::Timeout, {}, 0, d}; }

    // "transport: {}", "protocol: {}", "server error {code}: {message}", "timeout after {duration}".
    std::string to_string() const;
};

}  // namespace corvane::mcp
