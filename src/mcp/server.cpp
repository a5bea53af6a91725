/*
 * Answers JSON-RPC requests about tools, prompts and resources, one input line at a time. A line
 * goes from serve to handle_line, which checks and parses it, passes each message to
 * mcp_server_dispatch and writes what comes back as one line. Dispatch picks a handler by method
 * name and wraps its result or RpcError in a reply, which append_reply turns to text with a
 * numeric id copied from the input. Handlers only read the McpServer and keep no state between
 * messages, so no call, not even initialize, has to come before another. A bad request is answered
 * and the loop goes on; a failed read or write, invalid UTF-8, an overlong line or cancellation
 * ends it.
 */
#include "mcp/server.hpp"

#include <fmt/core.h>

#include "core/json_read.hpp"
#include "core/white_space.hpp"
#include "mcp/limits.hpp"
#include "mcp/line_reader.hpp"
#include "mcp/pipe_io.hpp"
#include "rt/process.hpp"
#include "tools/utils/common.hpp"

namespace corvane::mcp {

using json = nlohmann::json;

McpServer McpServer::make(std::vector<core::ToolPtr> tools) {
    // Only the tools are set here: prompts and resources stay empty, and name and version keep
    // their defaults until the caller changes them.
    McpServer s;
    s.tools = std::move(tools);
    return s;
}

// ------------------------------------------------------------------------------------ handlers

json mcp_server_initialize(const McpServer& server) {
    json caps = json::object();
    // Prompts and resources are announced only when there are some, while tools are announced even
    // when the list is empty. The announcement gates nothing: dispatch still answers prompts/list
    // with an empty array when this key is absent.
    if (!server.prompts.empty()) caps["prompts"] = {{"listChanged", false}};
    if (!server.resources.empty()) caps["resources"] = {{"listChanged", false}, {"subscribe", false}};
    caps["tools"] = {{"listChanged", false}};
    return {{"capabilities", std::move(caps)},
            {"protocolVersion", "2024-11-05"},
            {"serverInfo", {{"name", server.name}, {"version", server.version}}}};
}

json mcp_server_tools_list(const McpServer& server) {
    json list = json::array();
    for (const core::ToolPtr& t : server.tools) {
        // The schema is held in a local, so its strings can be moved into the reply without
        // touching the tool.
        core::ToolSchema s = t->schema();
        list.push_back(json{{"description", std::move(s.description)},
                        {"inputSchema", s.parameters.take()},
                        {"name", std::move(s.name)}});
    }
    return {{"tools", std::move(list)}};
}

json mcp_server_prompts_list(const McpServer& server) {
    json list = json::array();
    for (const McpPrompt& p : server.prompts) {
        json args = json::array();
        for (const McpPromptArgument& a : p.arguments)
            args.push_back(json{{"description", a.description}, {"name", a.name}, {"required", a.required}});
        list.push_back(json{{"arguments", std::move(args)}, {"description", p.description}, {"name", p.name}});
    }
    return {{"prompts", std::move(list)}};
}

json mcp_server_resources_list(const McpServer& server) {
    json list = json::array();
    for (const McpResource& r : server.resources)
        list.push_back(json{{"description", r.description}, {"mimeType", r.mime_type}, {"name", r.name}, {"uri", r.uri}});
    return {{"resources", std::move(list)}};
}

namespace {

// Gives null alike for params that are no object, a missing key and a value that is not a string,
// so callers report all three as missing. The pointer refers into `params` and is good only while
// that value lives unchanged.
const std::string* string_member(const json& params, const char* key) {
    if (!params.is_object()) return nullptr;
    auto it = params.find(key);
    if (it == params.end() || !it->is_string()) return nullptr;
    return &it->get_ref<const std::string&>();
}

json arguments_of(const json& params) {
    if (params.is_object()) {
        auto it = params.find("arguments");
        // A value that is present is passed on as it is, even null or an array; only an absent one
        // becomes {}. Whoever uses the result must check its type.
        if (it != params.end()) return *it;
    }
    return json::object();
}

}  // namespace

// The caller's mistakes (no name, unknown prompt, missing argument) give -32602, and a renderer's
// own failure gives -32603. Required arguments are checked before the renderer runs.
std::expected<json, RpcError> mcp_server_prompts_get(const McpServer& server, const json& params) {
    const std::string* name = string_member(params, "name");
    if (!name) return std::unexpected(RpcError{-32602, "missing `name`"});
    json arguments = arguments_of(params);
    const McpPrompt* prompt = nullptr;
    // With duplicate names the first prompt in the list wins.
    for (const McpPrompt& p : server.prompts)
        if (p.name == *name) {
            prompt = &p;
            break;
        }
    if (!prompt) return std::unexpected(RpcError{-32602, fmt::format("unknown prompt `{}`", *name)});
    for (const McpPromptArgument& a : prompt->arguments) {
        if (!a.required) continue;
        // The order of the tests matters: `contains` comes before `[]`, which would insert a null
        // for an absent key, and `is_object` before both, since `[]` with a string key throws on
        // an array or a string. An explicit null counts as missing.
        bool present = arguments.is_object() && arguments.contains(a.name) && !arguments[a.name].is_null();
        if (!present) return std::unexpected(RpcError{-32602, fmt::format("missing required argument `{}`", a.name)});
    }
    // The pointer is followed unchecked, so a prompt must be registered with a renderer. It gets
    // the arguments whole, including ones the prompt does not declare.
    auto messages = (*prompt->renderer)(arguments);
    if (!messages) return std::unexpected(RpcError{-32603, fmt::format("prompt render failed: {}", messages.error())});
    json list = json::array();
    for (McpPromptMessage& m : *messages)
        list.push_back(json{{"content", {{"text", std::move(m.text)}, {"type", "text"}}}, {"role", std::move(m.role)}});
    return json{{"description", prompt->description}, {"messages", std::move(list)}};
}

std::expected<json, RpcError> mcp_server_resources_read(const McpServer& server, const json& params) {
    const std::string* uri = string_member(params, "uri");
    if (!uri) return std::unexpected(RpcError{-32602, "missing `uri`"});
    for (const McpResource& r : server.resources) {
        if (r.uri != *uri) continue;
        // The reader runs anew for each request, so the text is as current as the reader makes it;
        // nothing is cached here. As with renderers, the pointer must be set.
        auto text = (*r.reader)();
        if (!text) return std::unexpected(RpcError{-32603, fmt::format("read failed: {}", text.error())});
        return json{{"contents", json::array({{{"mimeType", r.mime_type}, {"text", std::move(*text)}, {"uri", r.uri}}})}};
    }
    return std::unexpected(RpcError{-32602, fmt::format("unknown resource `{}`", *uri)});
}

// ---------------------------------------------------------------------------------- dispatcher

namespace {

// A tool that fails still yields a successful RPC result, with `isError` true and the error as its
// text. Only a missing or unknown tool name becomes an RpcError.
std::expected<json, RpcError> tools_call(const McpServer& server, const json& params) {
    const std::string* name = string_member(params, "name");
    if (!name) return std::unexpected(RpcError{-32602, "missing `name`"});
    json arguments = arguments_of(params);
    for (const core::ToolPtr& t : server.tools) {
        if (t->schema().name != *name) continue;
        // The tool gets a fresh token, not the one given to serve, so cancelling serve does not
        // reach a running call. Moving the arguments inside the loop is sound because both paths
        // below return.
        auto out = t->call(std::move(arguments), rt::CancelToken{});
        if (!out) {
            return json{{"content", json::array({{{"text", "tool error: " + out.error().to_string()}, {"type", "text"}}})},
                        {"isError", true}};
        }
        // A string result is sent bare and other values as JSON: the string ok goes out as ok,
        // without quotes, and an object as its dump.
        std::string text = out->is_string() ? out->get<std::string>() : out->dump();
        return json{{"content", json::array({{{"text", std::move(text)}, {"type", "text"}}})}, {"isError", false}};
    }
    return std::unexpected(RpcError{-32602, fmt::format("unknown tool `{}`", *name)});
}

}  // namespace

std::optional<json> mcp_server_dispatch(const McpServer& server, const json& message) {
    // Absent and null ids differ: {"id":null} sets this to a JSON null and is answered, while a
    // message without the member leaves it empty and is not. A message that is no object has
    // neither id nor method, so it gets no reply.
    std::optional<json> id;
    std::string method;
    json params;
    if (message.is_object()) {
        if (auto it = message.find("id"); it != message.end()) id = *it;
        if (auto it = message.find("method"); it != message.end() && it->is_string()) method = it->get<std::string>();
        if (auto it = message.find("params"); it != message.end()) params = *it;
    }

    // A placeholder: each branch below assigns it, the last one covering unknown, missing and
    // non-string methods.
    std::expected<json, RpcError> outcome = nullptr;
    if (method == "ping") outcome = json::object();
    else if (method == "initialize") outcome = mcp_server_initialize(server);
    else if (method == "tools/list") outcome = mcp_server_tools_list(server);
    else if (method == "tools/call") outcome = tools_call(server, params);
    else if (method == "prompts/list") outcome = mcp_server_prompts_list(server);
    else if (method == "prompts/get") outcome = mcp_server_prompts_get(server, params);
    else if (method == "resources/list") outcome = mcp_server_resources_list(server);
    else if (method == "resources/read") outcome = mcp_server_resources_read(server, params);
    else if (method == "notifications/initialized" || method == "notifications/cancelled" ||
             method == "notifications/progress")
        outcome = json(nullptr);
    else outcome = std::unexpected(RpcError{-32601, fmt::format("method not found: {}", method)});

    // Tested after the handler has run, so a tools/call sent without an id still executes its
    // tool; just the result or error is dropped.
    if (!id) return std::nullopt;
    if (outcome) return json{{"id", std::move(*id)}, {"jsonrpc", "2.0"}, {"result", std::move(*outcome)}};
    return json{{"error", {{"code", outcome.error().code}, {"message", std::move(outcome.error().message)}}},
                {"id", std::move(*id)},
                {"jsonrpc", "2.0"}};
}

// ---------------------------------------------------------------------------------- serve loop

namespace {

// The JSON text of the "id" member of the object `text` when it is a number (the last one, as
// the parsed message keeps the last): a number is read as a double once it is past 64 bits, and
// the reply must carry the id exactly as it came so the host can match it.
std::optional<std::string_view> number_id_text(std::string_view text) {
    core::JsonReader rd(text);
    if (rd.peek() != core::JsonReader::Kind::Object || !rd.begin_object("an object")) return std::nullopt;
    std::optional<std::string_view> id;
    while (true) {
        auto key = rd.next_key();
        // Both the end of the object and a failed read stop here, returning the id found so far.
        if (!key || !*key) return id;
        const bool is_id = **key == "id";
        if (is_id && rd.peek() != core::JsonReader::Kind::Number) {
            // A later id that is not a number replaces an earlier one: for {"id":1,"id":"a"} the
            // parsed message holds "a", so the text 1 must be forgotten.
            id.reset();
            if (!rd.skip_value()) return std::nullopt;
            continue;
        }
        const std::size_t from = rd.mark().pos;
        if (!rd.skip_value()) return std::nullopt;
        if (is_id) id = core::trim_white_space(text.substr(from, rd.mark().pos - from));
    }
}

// The text of each element of the array `text`, in order.
std::vector<std::string_view> element_texts(std::string_view text) {
    // The views point into `text`. If reading fails midway the list is shorter than the array,
    // which is why handle_line checks the index before using it.
    std::vector<std::string_view> out;
    core::JsonReader rd(text);
    if (!rd.begin_array("an array")) return out;
    while (true) {
        auto more = rd.next_element();
        if (!more || !*more) return out;
        const std::size_t from = rd.mark().pos;
        if (!rd.skip_value()) return out;
        out.push_back(text.substr(from, rd.mark().pos - from));
    }
}

// Appends `reply` with its "id" written as `id_text` when there is one.
void append_reply(std::string& out, const json& reply, std::optional<std::string_view> id_text) {
    if (!id_text) {
        // Compact output escapes line feeds inside strings, so a reply stays on one line as the
        // protocol here needs. `replace` substitutes invalid UTF-8, where the default handler
        // would throw.
        out += reply.dump(-1, ' ', false, json::error_handler_t::replace);
        return;
    }
    // The object is written member by member because a json value cannot hold such an id exactly:
    // 18446744073709551616 is one past 64 bits and would come back as a rounded double.
    out.push_back('{');
    bool first = true;
    for (const auto& [key, value] : reply.items()) {
        if (!first) out.push_back(',');
        first = false;
        out += json(key).dump();
        out.push_back(':');
        if (key == "id")
            out += *id_text;
        else
            out += value.dump(-1, ' ', false, json::error_handler_t::replace);
    }
    out.push_back('}');
}

// Returns a text only when the session must end. A parse error does not: it is answered with
// -32700 and a null id, and reading goes on.
std::optional<std::string> handle_line(const McpServer& server, std::string_view raw, int out_fd) {
    if (!tools::is_valid_utf8(raw)) return std::string("stream did not contain valid UTF-8");
    std::string_view line = core::trim_white_space(raw);
    if (line.empty()) return std::nullopt;
    std::string text;
    auto parsed = core::json_parse(line);
    if (!parsed) {
        append_reply(text,
                     json{{"error", {{"code", -32700}, {"message", "parse error: " + parsed.error().to_string()}}},
                          {"id", nullptr},
                          {"jsonrpc", "2.0"}},
                     std::nullopt);
    } else if (parsed->is_array()) {
        // Taken from the same line as the parsed array, so index i names the same message in both.
        const std::vector<std::string_view> elements = element_texts(line);
        bool any = false;
        for (std::size_t i = 0; i < parsed->size(); ++i) {
            auto r = mcp_server_dispatch(server, (*parsed)[i]);
            if (!r) continue;
            // The bracket opens with the first reply, not the first message. Of three messages
            // whose second is a notification, the output is [r1,r3]; a batch of notifications
            // alone, or an empty one, writes nothing.
            text.push_back(any ? ',' : '[');
            any = true;
            append_reply(text, *r, i < elements.size() ? number_id_text(elements[i]) : std::nullopt);
        }
        if (any) text.push_back(']');
    } else if (auto r = mcp_server_dispatch(server, *parsed)) {
        append_reply(text, *r, number_id_text(line));
    }
    if (text.empty()) return std::nullopt;
    text.push_back('\n');
    // With no deadline this blocks while the host leaves the pipe full, and no further message is
    // read meanwhile. The comparison relies on the exact wording write_all uses for a zero-byte
    // write, so the two must change together.
    if (auto e = write_all(out_fd, text, std::nullopt)) return e->text == "failed to write whole buffer" ? "write zero" : e->text;
    return std::nullopt;
}

}  // namespace

std::expected<void, std::string> McpServer::serve(int in_fd, int out_fd, const rt::CancelToken& cancel) const {
    LineReader lines(kMaxLineBytes, LineReader::Overflow::Fail);
    std::optional<std::string> failure;
    // Returning false makes the reader stop with just the status Stopped; the reason travels in
    // `failure`. Cancellation is looked at after the line is handled, so its reply is already
    // written, and a write error takes precedence over it.
    auto on_line = [&](LineReader::Line line) {
        failure = handle_line(*this, line.text, out_fd);
        if (!failure && cancel.cancelled()) failure = "cancelled";
        return !failure;
    };
    LineReader::Status status = LineReader::Status::Ok;
    if (auto e = read_lines(in_fd, lines, status, on_line)) return std::unexpected(std::move(*e));
    if (failure) return std::unexpected(std::move(*failure));
    // The reader itself refuses an overlong line without calling on_line, so `failure` is empty
    // and the status is the sole sign. The shift turns bytes into MiB: 1048576 >> 20 is 1.
    if (status == LineReader::Status::TooLong)
        return std::unexpected(fmt::format("host sent a line longer than {} MiB", kMaxLineBytes >> 20));
    // Reached at the end of input, after a last line lacking its line feed has been handled too.
    return {};
}

std::expected<void, std::string> McpServer::serve_stdio(const rt::CancelToken& cancel) const {
    // Descriptor 1 carries the protocol, so other output printed there by the process would land
    // among the replies.
    return serve(0, 1, cancel);
}

}  // namespace corvane::mcp
