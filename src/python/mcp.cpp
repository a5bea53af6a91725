// corvane.mcp: McpClient (a connected MCP client), McpTool (one remote tool) and McpServer (Python
// tools, resources and prompts served over standard input and output).
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "mcp/client.hpp"
#include "mcp/server.hpp"
#include "mcp/tool.hpp"
#include "python/convert.hpp"
#include "python/error_summary.hpp"
#include "python/runtime.hpp"
#include "python/tools.hpp"

namespace corvane::py {

// Bridges MCP in both directions: remote tools become Python objects, and Python callables become
// C++ handlers. On the client side a connect function yields a shared client pointer, which the
// listing and calling methods copy before they release the interpreter lock, and results are
// turned into Python values once it is held again. On the server side the constructor checks and
// converts its lists into C++ records whose readers and renderers wrap Python callables.
// serve_stdio then runs with the lock released, so those wrappers take it back for each call and
// return failures as values. The client and server specs stand outside the unnamed namespace,
// unlike the functions that use them.
ClassSpec& mcp_client_spec();
ClassSpec& mcp_server_spec();

namespace {

using json = nlohmann::json;

// Holds a shared pointer, so a method can keep the client alive through its own copy while a
// request runs.
struct McpClientValue {
    mcp::McpClientPtr client;
};

// The tool is kept under its core type, so the getters read only its schema and mcp_tool_of can
// pass it on without knowing that it is remote.
struct McpToolValue {
    core::ToolPtr tool;
};

// Filled completely by mcp_server_new and only read after that; serve_stdio copies from it and
// does not write back.
struct McpServerValue {
    static constexpr bool holds_python = true;  // tools, resource readers, prompt renderers
    std::vector<core::ToolPtr> tools;
    std::vector<mcp::McpResource> resources;
    std::vector<mcp::McpPrompt> prompts;
    std::string name;
    std::string version;
};

// Wraps the MCP error text as a core error of the "other" kind first, so that the RuntimeError
// carries the same form of text as other core errors.
[[noreturn]] void raise_mcp(const mcp::McpError& e) { runtime_error(core::Error::other(e.to_string()).to_string()); }

// Builds the mismatch text as a plain string for the adapters, which must return their errors;
// raise_mismatch serves the argument checks, where an exception can go straight to the caller.
std::string mismatch_text(PyObject* o, const char* kind) {
    return fmt::format("'{}' object cannot be converted to '{}'", type_name(o), kind);
}

// ------------------------------------------------------------------------------------ McpClient

std::uint64_t timeout_arg(const Args& a, int i) {
    // Only a missing argument gives 30 seconds; a value that is present goes through the checks
    // below.
    if (!a[i]) return 30;
    return convert_arg(a, i, [](PyObject* o) {
        // Floats are turned away before to_u64 sees them, so 30.0 gives a type mismatch even
        // though it is a whole number.
        if (PyFloat_Check(o)) raise_mismatch(o, "PyInt");
        return to_u64(o);
    });
}

// Shared last step of both connect functions: the connected client moves into a new Python object,
// which is then one of its owners.
PyObject* wrap_client(mcp::McpClientPtr client) {
    return py_new(mcp_client_spec(), McpClientValue{std::move(client)});
}

PyObject* mcp_connect_stdio(PyObject*, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"program", "args", "timeout_s"}, 1, "connect_stdio");
        // All arguments become C++ values before the lock is released, because the connecting
        // closure may not touch Python objects while it runs without the lock.
        std::string program = convert_arg(a, 0, to_string);
        std::vector<std::string> argv;
        if (a[1]) argv = convert_arg(a, 1, to_string_sequence);
        const std::uint64_t timeout_s = timeout_arg(a, 2);
        auto client = allow_threads([&] { return mcp::connect_stdio(program, argv, timeout_s); });
        // The closure returns its failure as a value, and the exception is raised only here, after
        // allow_threads has returned and Python calls are allowed again.
        if (!client) raise_mcp(client.error());
        return wrap_client(std::move(*client));
    });
}

PyObject* mcp_connect_http(PyObject*, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"url", "headers", "timeout_s"}, 1, "connect_http");
        std::string url = convert_arg(a, 0, to_string);
        std::vector<std::pair<std::string, std::string>> headers;
        if (PyObject* h = a.opt(1)) {
            // This call only checks the type, and the 0 it returns is ignored. Going through
            // convert_arg ties a mismatch to the headers argument; the entries are read in the
            // separate step below.
            convert_arg(a, 1, [](PyObject* o) {
                if (!PyDict_Check(o)) raise_mismatch(o, "PyDict");
                return 0;
            });
            // Both key and value go through to_string, and the pairs are stored as C++ strings, so
            // the dict is no longer needed once the lock is released.
            for_each_entry(h, [&](PyObject* k, PyObject* v) { headers.emplace_back(to_string(k), to_string(v)); });
        }
        const std::uint64_t timeout_s = timeout_arg(a, 2);
        auto client = allow_threads([&] { return mcp::connect_http(url, headers, timeout_s); });
        if (!client) raise_mcp(client.error());
        return wrap_client(std::move(*client));
    });
}

PyObject* mcp_list_tools(PyObject* self, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {}, 0, "list_tools");
        Borrow<McpClientValue> me(self, mcp_client_spec());
        // A second owner of the client for the length of the request, independent of the Python
        // object.
        mcp::McpClientPtr client = me->client;
        auto tools = allow_threads([&] { return mcp::list_tools(*client); });
        if (!tools) runtime_error(tools.error().to_string());
        // Ref owns each new object until the list is handed over, so a throw halfway through frees
        // the partly built list and dicts.
        Ref list = Ref::check(PyList_New(0));
        for (const mcp::McpToolDescriptor& d : *tools) {
            Ref dict = Ref::check(PyDict_New());
            Ref name = Ref::check(from_string(d.name));
            // PyDict_SetItemString and PyList_Append take references of their own, unlike
            // PyList_SetItem, so the local Refs still drop theirs at the end of each pass.
            if (PyDict_SetItemString(dict.get(), "name", name.get()) != 0) throw PyErrSet{};
            // A tool without a description gets a dict without that key, not one holding None;
            // Python callers have to test for it.
            if (d.description) {
                Ref desc = Ref::check(from_string(*d.description));
                if (PyDict_SetItemString(dict.get(), "description", desc.get()) != 0) throw PyErrSet{};
            }
            Ref schema = Ref::check(json_to_py(d.input_schema));
            if (PyDict_SetItemString(dict.get(), "input_schema", schema.get()) != 0) throw PyErrSet{};
            if (PyList_Append(list.get(), dict.get()) != 0) throw PyErrSet{};
        }
        return list.release();
    });
}

PyObject* mcp_call_tool(PyObject* self, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"name", "args"}, 2, "call_tool");
        Borrow<McpClientValue> me(self, mcp_client_spec());
        std::string name = convert_arg(a, 0, to_string);
        // The lambda does nothing but require a dict, and its empty json is a placeholder that the
        // next statement overwrites with the converted arguments.
        json arguments = convert_arg(a, 1, [](PyObject* o) {
            if (!PyDict_Check(o)) raise_mismatch(o, "PyDict");
            return json();
        });
        arguments = py_to_json(a[1]);
        mcp::McpClientPtr client = me->client;
        // The arguments are moved into the call and must not be used after it; the name is only
        // lent by reference and outlives the closure.
        auto result = allow_threads([&] { return mcp::call_tool(*client, name, std::move(arguments)); });
        if (!result) raise_mcp(result.error());
        return Ref::check(json_to_py(*result)).release();
    });
}

PyObject* mcp_tools(PyObject* self, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {}, 0, "tools");
        Borrow<McpClientValue> me(self, mcp_client_spec());
        mcp::McpClientPtr client = me->client;
        auto tools = allow_threads([&] { return mcp::list_tools(*client); });
        if (!tools) runtime_error(tools.error().to_string());
        Ref list = Ref::check(PyList_New(0));
        // The loop variable is not const because each descriptor is moved into its tool. Every
        // tool is given the same client pointer, so one listing yields tools that all call through
        // one connection.
        for (mcp::McpToolDescriptor& d : *tools) {
            core::ToolPtr tool = std::make_shared<mcp::McpTool>(std::move(d), client);
            Ref obj = Ref::check(py_new(mcp_tool_spec(), McpToolValue{std::move(tool)}));
            if (PyList_Append(list.get(), obj.get()) != 0) throw PyErrSet{};
        }
        return list.release();
    });
}

PyObject* mcp_client_repr(PyObject* self) {
    return guard([&]() -> PyObject* {
        Borrow<McpClientValue> me(self, mcp_client_spec());
        return from_string("McpClient()");
    });
}

// The connect functions are static methods that create the object themselves, so McpClient lists
// no constructor slot. The signature line at the head of each doc string, up to the "--" line, is
// what Python reads as the text signature.
PyMethodDef kMcpClientMethods[] = {
    {"connect_stdio", fn(&mcp_connect_stdio), kKw | METH_STATIC,
     "connect_stdio(program, args=..., timeout_s=30)\n--\n\n"
     "Spawn `program` with `args`, run the MCP initialize handshake and return a\n"
     "connected client. `timeout_s` is the per-request time-out (30 seconds by\n"
     "default); the handshake itself always runs under 30 seconds."},
    {"connect_http", fn(&mcp_connect_http), kKw | METH_STATIC,
     "connect_http(url, headers=None, timeout_s=30)\n--\n\n"
     "Connect to a Streamable HTTP MCP server. `url` is the JSON-RPC POST endpoint;\n"
     "`headers` (typically an authorization header) are sent on every request; the\n"
     "session id from the initialize response is captured and echoed automatically."},
    {"list_tools", fn(&mcp_list_tools), kKw,
     "list_tools($self)\n--\n\n"
     "Query tools/list and return `[{name, description, input_schema}, ...]`."},
    {"call_tool", fn(&mcp_call_tool), kKw,
     "call_tool($self, name, args)\n--\n\n"
     "Call a tool by name; `args` is a dict matching the tool's `input_schema`.\n"
     "Returns the raw MCP result envelope."},
    {"tools", fn(&mcp_tools), kKw,
     "tools($self)\n--\n\n"
     "List the MCP tools and wrap each as an `McpTool` ready for\n"
     "`ReactAgent(tools=...)`, in one round trip; the raw descriptors are seen only\n"
     "through `list_tools`."},
    {nullptr, nullptr, 0, nullptr},
};

// -------------------------------------------------------------------------------------- McpTool

PyObject* mcp_tool_name(PyObject* self, void*) {
    return guard([&]() -> PyObject* {
        Borrow<McpToolValue> me(self, mcp_tool_spec());
        return from_string(me->tool->schema().name);
    });
}

PyObject* mcp_tool_description(PyObject* self, void*) {
    return guard([&]() -> PyObject* {
        Borrow<McpToolValue> me(self, mcp_tool_spec());
        return from_string(me->tool->schema().description);
    });
}

PyObject* mcp_tool_repr(PyObject* self) {
    return guard([&]() -> PyObject* {
        Borrow<McpToolValue> me(self, mcp_tool_spec());
        return from_string(fmt::format("McpTool(name='{}')", me->tool->schema().name));
    });
}

// The null setters make both attributes read-only from Python.
PyGetSetDef kMcpToolGetSet[] = {
    {"name", &mcp_tool_name, nullptr, nullptr, nullptr},
    {"description", &mcp_tool_description, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ------------------------------------------------------------------------------------ McpServer

std::string opt_text(PyObject* dict, const char* key, std::string fallback) {
    Ref v = dict_get(dict, key);
    return v ? to_string(v.get()) : std::move(fallback);
}

// The summary of the pending Python exception, for reader and renderer failures.
std::string failure_text() { return python_error_summary(); }

// Turns a Python callable without arguments into a resource reader. The closure owns a KeptRef, so
// the callable lives as long as the reader, and each failure comes back as the error value instead
// of an exception crossing into the server's loop.
std::shared_ptr<mcp::ResourceReader> reader_adapter(PyObject* callable) {
    KeptRef fn = KeptRef::borrow(callable);
    return std::make_shared<mcp::ResourceReader>([fn]() -> std::expected<std::string, std::string> {
        // serve_stdio runs with the interpreter lock released, so it must be taken before any
        // Python call. Declared first, it is destroyed last, after `result` has dropped its
        // reference.
        WithGil gil;
        PyObject* r = PyObject_CallNoArgs(fn.get());
        if (!r) return std::unexpected(failure_text());
        Ref result = Ref::steal(r);
        if (!PyUnicode_Check(r)) return std::unexpected("TypeError: " + mismatch_text(r, "PyString"));
        // A str can still fail here: one with a lone surrogate has no UTF-8 form, and the pending
        // Python error then becomes the text returned.
        try {
            return to_string(r);
        } catch (const PyErrSet&) {
            return std::unexpected(failure_text());
        }
    });
}

// Turns a Python callable with one argument into a prompt renderer. The arguments go out as JSON
// text parsed by Python's json module, and the returned list is converted item by item; the first
// bad item fails the whole prompt and no partial list is returned.
std::shared_ptr<mcp::PromptRenderer> renderer_adapter(PyObject* callable) {
    KeptRef fn = KeptRef::borrow(callable);
    return std::make_shared<mcp::PromptRenderer>(
        [fn](const json& arguments) -> std::expected<std::vector<mcp::McpPromptMessage>, std::string> {
            WithGil gil;
            auto str_of = [](PyObject* o) -> std::expected<std::string, std::string> {
                if (!PyUnicode_Check(o)) return std::unexpected("TypeError: " + mismatch_text(o, "PyString"));
                try {
                    return to_string(o);
                } catch (const PyErrSet&) {
                    return std::unexpected(failure_text());
                }
            };
            PyObject* mod = PyImport_ImportModule("json");
            if (!mod) return std::unexpected(failure_text());
            Ref json_module = Ref::steal(mod);
            PyObject* loaded = nullptr;
            // Parsing can fail by a throw or by a null result. The catch reduces both to null, so
            // a single check below reports the pending Python error.
            try {
                loaded = json_loads(json_module.get(), arguments.dump());
            } catch (const PyErrSet&) {
                loaded = nullptr;
            }
            if (!loaded) return std::unexpected(failure_text());
            Ref value = Ref::steal(loaded);
            PyObject* r = PyObject_CallFunctionObjArgs(fn.get(), value.get(), nullptr);
            if (!r) return std::unexpected(failure_text());
            Ref result = Ref::steal(r);
            // Only a list, or a subclass of it, is accepted; a tuple of messages or a generator is
            // refused.
            if (!PyList_Check(r)) return std::unexpected(mismatch_text(r, "PyList"));
            std::vector<mcp::McpPromptMessage> out;
            for (Py_ssize_t i = 0; i < PyList_Size(r); ++i) {
                Ref item = Ref::borrow(PyList_GetItem(r, i));
                PyObject* o = item.get();
                // A message may be a pair of two strings, such as ("user", "Hi"), which gives role
                // "user" and text "Hi". A tuple of another shape, such as ("user", 3), falls
                // through to the dict check and is reported as not being a PyDict.
                if (PyTuple_Check(o) && PyTuple_Size(o) == 2 && PyUnicode_Check(PyTuple_GetItem(o, 0)) &&
                    PyUnicode_Check(PyTuple_GetItem(o, 1))) {
                    auto role = str_of(PyTuple_GetItem(o, 0));
                    auto text = str_of(PyTuple_GetItem(o, 1));
                    if (!role) return std::unexpected(role.error());
                    if (!text) return std::unexpected(text.error());
                    out.push_back({std::move(*role), std::move(*text)});
                    continue;
                }
                if (!PyDict_Check(o)) return std::unexpected(mismatch_text(o, "PyDict"));
                // PyDict_GetItemString returns a borrowed reference and null for a missing key.
                // The Ref made after the check keeps the value alive while it is converted.
                PyObject* role = PyDict_GetItemString(o, "role");
                if (!role) return std::unexpected(std::string("msg missing `role`"));
                Ref keep_role = Ref::borrow(role);
                PyObject* text = PyDict_GetItemString(o, "text");
                if (!text) return std::unexpected(std::string("msg missing `text`"));
                Ref keep_text = Ref::borrow(text);
                auto r1 = str_of(role);
                if (!r1) return std::unexpected(r1.error());
                auto t1 = str_of(text);
                if (!t1) return std::unexpected(t1.error());
                out.push_back({std::move(*r1), std::move(*t1)});
            }
            return out;
        });
}

void require_dict(PyObject* o) {
    if (!PyDict_Check(o)) raise_mismatch(o, "PyDict");
}

// Null stands for an argument not given, and the constructor then leaves that list empty. The
// returned pointer is borrowed from the call's arguments, so it is good only during the call.
PyObject* list_or_none(const Args& a, int i) {
    if (!a.opt(i)) return nullptr;
    return convert_arg(a, i, [](PyObject* o) {
        if (!PyList_Check(o)) raise_mismatch(o, "PyList");
        return o;
    });
}

// Everything is gathered in a local value first and the Python object is created last, so a bad
// entry anywhere in the lists raises without leaving a half-filled server behind.
PyObject* mcp_server_new(PyTypeObject* tp, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"tools", "resources", "prompts", "server_name", "server_version"}, 1, "McpServer");
        PyObject* tools = convert_arg(a, 0, [](PyObject* o) {
            if (!PyList_Check(o)) raise_mismatch(o, "PyList");
            return o;
        });
        PyObject* resources = list_or_none(a, 1);
        PyObject* prompts = list_or_none(a, 2);
        McpServerValue v;
        v.name = a[3] ? convert_arg(a, 3, to_string) : std::string("corvane-mcp-server");
        v.version = a[4] ? convert_arg(a, 4, to_string) : std::string("0.1.0");
        // extract_tool turns each Python entry into a shared core tool; the order of the list is
        // kept.
        for_each_item(tools, [&](PyObject* t) { v.tools.push_back(extract_tool(t)); });
        if (resources) for_each_item(resources, [&](PyObject* d) {
            require_dict(d);
            mcp::McpResource r;
            Ref uri = dict_get(d, "uri");
            if (!uri) value_error("resource missing `uri`");
            // The uri is read before the name because it is the name's fallback: {"uri": "notes",
            // "reader": f} yields a resource whose name is also "notes", with an empty description
            // and type text/plain.
            r.uri = to_string(uri.get());
            r.name = opt_text(d, "name", r.uri);
            r.description = opt_text(d, "description", "");
            r.mime_type = opt_text(d, "mime_type", "text/plain");
            Ref reader = dict_get(d, "reader");
            if (!reader) value_error("resource missing `reader`");
            r.reader = reader_adapter(reader.get());
            v.resources.push_back(std::move(r));
        });
        if (prompts) for_each_item(prompts, [&](PyObject* d) {
            require_dict(d);
            mcp::McpPrompt p;
            Ref name = dict_get(d, "name");
            if (!name) value_error("prompt missing `name`");
            p.name = to_string(name.get());
            p.description = opt_text(d, "description", "");
            // The arguments key is optional, but when it is present it must hold a list of dicts,
            // each with a name.
            if (Ref arguments = dict_get(d, "arguments")) {
                if (!PyList_Check(arguments.get())) raise_mismatch(arguments.get(), "PyList");
                for_each_item(arguments.get(), [&](PyObject* ad) {
                    require_dict(ad);
                    mcp::McpPromptArgument arg;
                    Ref an = dict_get(ad, "name");
                    if (!an) value_error("arg missing `name`");
                    arg.name = to_string(an.get());
                    arg.description = opt_text(ad, "description", "");
                    if (Ref req = dict_get(ad, "required")) {
                        // Only a real bool is accepted, so 1 or "yes" raises a mismatch instead of
                        // being judged by truthiness. Without the key the field keeps the default
                        // of McpPromptArgument.
                        if (!PyBool_Check(req.get())) raise_mismatch(req.get(), "PyBool");
                        arg.required = req.get() == Py_True;
                    }
                    p.arguments.push_back(std::move(arg));
                });
            }
            Ref renderer = dict_get(d, "renderer");
            if (!renderer) value_error("prompt missing `renderer`");
            p.renderer = renderer_adapter(renderer.get());
            v.prompts.push_back(std::move(p));
        });
        // Passes on the type Python asked to construct, which can be a subclass of McpServer.
        return create_class_object(std::move(v), tp);
    });
}

PyObject* mcp_serve_stdio(PyObject* self, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {}, 0, "serve_stdio");
        Borrow<McpServerValue> me(self, mcp_server_spec());
        // A new server is assembled from copies on each call, so the stored lists remain in the
        // object and serve_stdio can be called again on it.
        mcp::McpServer server = mcp::McpServer::make(me->tools);
        server.name = me->name;
        server.version = me->version;
        server.resources = me->resources;
        server.prompts = me->prompts;
        // The lock stays released for the whole run, which lets other Python threads work while
        // the server waits for input; the reader and renderer wrappers take it back when they are
        // called.
        auto result = allow_threads([&] { return server.serve_stdio(interrupt_token()); });
        if (!result) runtime_error(result.error());
        Py_RETURN_NONE;
    });
}

PyObject* mcp_server_repr(PyObject* self) {
    return guard([&]() -> PyObject* {
        Borrow<McpServerValue> me(self, mcp_server_spec());
        return from_string(fmt::format("McpServer(tools={}, resources={}, prompts={}, name='{}')", me->tools.size(),
                                       me->resources.size(), me->prompts.size(), me->name));
    });
}

PyMethodDef kMcpServerMethods[] = {
    {"serve_stdio", fn(&mcp_serve_stdio), kKw,
     "serve_stdio($self)\n--\n\n"
     "Run the server on stdin and stdout; blocks until stdin closes. The typical entry\n"
     "point of a script run as the main program. Replies are written straight to file\n"
     "descriptor 1, so a tool must not print to standard output (use stderr)."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

ClassSpec& mcp_client_spec() {
    static ClassSpec spec = make_class<McpClientValue>("McpClient", "corvane.mcp", kMcpClientMethods, nullptr,
                                                       {{Py_tp_repr, reinterpret_cast<void*>(&mcp_client_repr)}});
    return spec;
}

// No constructor slot is listed: McpTool objects come from the client's tools method. The table of
// methods is null because the class offers only the two attributes and its repr.
ClassSpec& mcp_tool_spec() {
    static ClassSpec spec = make_class<McpToolValue>("McpTool", "corvane.mcp", nullptr, kMcpToolGetSet,
                                                     {{Py_tp_repr, reinterpret_cast<void*>(&mcp_tool_repr)}});
    return spec;
}

// Gives C++ callers the tool inside an McpTool object. The returned pointer is an owner of its
// own, so it stays good after the Borrow ends and after the Python object is gone.
core::ToolPtr mcp_tool_of(PyObject* o) {
    Borrow<McpToolValue> b(o, mcp_tool_spec());
    return b->tool;
}

ClassSpec& mcp_server_spec() {
    static ClassSpec spec = make_class<McpServerValue>("McpServer", "corvane.mcp", kMcpServerMethods, nullptr,
                                                       {{Py_tp_new, reinterpret_cast<void*>(&mcp_server_new)},
                                                        {Py_tp_repr, reinterpret_cast<void*>(&mcp_server_repr)}});
    return spec;
}

namespace {
CORVANE_REGISTER_CLASS(mcp_client_spec());
CORVANE_REGISTER_CLASS(mcp_tool_spec());
CORVANE_REGISTER_CLASS(mcp_server_spec());
}  // namespace

}  // namespace corvane::py
