// corvane.tools: the classes of the tools that talk to outside services over HTTP. Their reprs are
// fixed texts (the webhook's shows its name only), so no key, token or webhook URL is ever shown.
#include <fmt/core.h>

#include "python/chat_model.hpp"  // timeout_arg
#include "python/convert.hpp"
#include "python/tools.hpp"
#include "tools/search/brave.hpp"
#include "tools/search/duckduckgo.hpp"
#include "tools/search/tavily.hpp"
#include "tools/utils/dalle.hpp"
#include "tools/utils/gmail_send.hpp"
#include "tools/utils/http_request.hpp"
#include "tools/utils/tts.hpp"
#include "tools/utils/web_fetch.hpp"
#include "tools/utils/webhook.hpp"
#include "tools/utils/whisper.hpp"

namespace corvane::py {
namespace {

namespace t = corvane::tools;
namespace s = corvane::tools::search;

// The value stored inside each Python tool object. The handle is shared, so the _of functions
// below can hand out the same tool, and that handle stays usable after the Python object is gone.
template <class T>
struct Held {
    std::shared_ptr<T> tool;
};

// Shared last step of the constructors here: the error value of create becomes a Python
// RuntimeError carrying its text, and a success is moved into a new object of type tp.
template <class T>
PyObject* finish(PyTypeObject* tp, core::Result<std::shared_ptr<T>> tool) {
    // The line after this one dereferences the result, so runtime_error has to leave the function
    // by throwing.
    if (!tool) runtime_error(tool.error().to_string());
    return create_class_object(Held<T>{std::move(*tool)}, tp);
}

// Tests whether a value is present, not whether its text is empty. The fallback is copied into an
// owned string, so the config does not depend on the storage behind the view.
std::string base_url_or(const Args& a, int i, std::string_view fallback) {
    std::optional<std::string> given = opt_string_arg(a, i);
    return given ? std::move(*given) : std::string(fallback);
}

// The number after the name list is how many leading arguments are required, so only api_key must
// be given here. The body runs inside guard because the helpers report errors by throwing, and no
// C++ exception may escape into the Python C code that calls this function.
PyObject* brave_new(PyTypeObject* tp, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"api_key", "base_url", "timeout_s"}, 1, "BraveSearchTool");
        s::BraveSearchConfig c;
        c.api_key = convert_arg(a, 0, to_string);
        c.base_url = base_url_or(a, 1, s::kBraveBaseUrl);
        c.timeout = timeout_arg(a, 2, 20);
        return finish(tp, s::BraveSearchTool::create(std::move(c)));
    });
}

// Serves both Tavily constructors, so their argument lists must keep api_key, base_url and
// timeout_s at positions 0, 1 and 2.
s::TavilyConfig tavily_config(const Args& a, bool search) {
    s::TavilyConfig c;
    c.api_key = convert_arg(a, 0, to_string);
    c.base_url = base_url_or(a, 1, s::kTavilyBaseUrl);
    c.timeout = timeout_arg(a, 2, 30);
    // The search flag is tested first because the extract constructor names only three arguments
    // and has no position 3 to read. Extract therefore gets "basic", as does a search that omits
    // the argument; a given depth is passed on unchecked at this point.
    c.search_depth = search && a[3] ? convert_arg(a, 3, to_string) : std::string("basic");
    return c;
}

// Passing true allows tavily_config to read position 3, so search_depth must stay the fourth name
// in this list.
PyObject* tavily_search_new(PyTypeObject* tp, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"api_key", "base_url", "timeout_s", "search_depth"}, 1, "TavilySearchTool");
        return finish(tp, s::TavilySearchTool::create(tavily_config(a, true)));
    });
}

// Passing false keeps tavily_config away from position 3, which this argument list does not have.
PyObject* tavily_extract_new(PyTypeObject* tp, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"api_key", "base_url", "timeout_s"}, 1, "TavilyExtractTool");
        return finish(tp, s::TavilyExtractTool::create(tavily_config(a, false)));
    });
}

// With no required arguments, a bare DuckDuckGoSearchTool() is valid and uses the built-in base
// URL and the default timeout of 20.
PyObject* duckduckgo_new(PyTypeObject* tp, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"base_url", "timeout_s"}, 0, "DuckDuckGoSearchTool");
        s::DuckDuckGoConfig c;
        c.base_url = base_url_or(a, 0, s::kDuckDuckGoBaseUrl);
        c.timeout = timeout_arg(a, 1, 20);
        return finish(tp, s::DuckDuckGoSearchTool::create(std::move(c)));
    });
}

// The two lists are handled differently: methods are upper-cased and freed of duplicates, while
// hosts are stored just as they were converted.
PyObject* http_request_new(PyTypeObject* tp, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"timeout_s", "allowed_methods", "allowed_hosts"}, 0, "HttpRequestTool");
        t::HttpRequestConfig c;
        c.timeout = timeout_arg(a, 0, 20);
        // Without this argument the methods that HttpRequestConfig starts with stay in force.
        if (a.opt(1)) {
            // The caller's list replaces the starting methods rather than adding to them, so an
            // empty list reaches create as an empty list.
            c.allowed_methods.clear();
            for (const std::string& m : convert_arg(a, 1, extract_texts)) {
                // Upper-casing before the search makes duplicates match whatever their case, and
                // the first occurrence fixes the order: ["get", "POST", "Get"] becomes GET, POST,
                // because the third entry is found already present.
                std::string upper = t::unicode_upper(m);
                if (std::find(c.allowed_methods.begin(), c.allowed_methods.end(), upper) == c.allowed_methods.end())
                    c.allowed_methods.push_back(std::move(upper));
            }
        }
        if (a.opt(2)) c.allowed_hosts = convert_arg(a, 2, extract_texts);
        return finish(tp, t::HttpRequestTool::create(std::move(c)));
    });
}

// Every argument is optional. The fallback values are written out here, so they override whatever
// WebFetchConfig would start with.
PyObject* web_fetch_new(PyTypeObject* tp, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"timeout_s", "default_max_chars", "user_agent", "strip_boilerplate"}, 0, "WebFetchTool");
        t::WebFetchConfig c;
        c.timeout = timeout_arg(a, 0, 30);
        // The conversion to an unsigned number runs only for a given argument; otherwise the limit
        // is 16384 characters.
        c.default_max_chars = a[1] ? convert_arg(a, 1, to_u64) : 16384;
        c.user_agent = opt_string_arg(a, 2).value_or("corvane-web-fetch/0.1");
        c.strip_boilerplate = a[3] ? convert_arg(a, 3, to_bool) : true;
        return finish(tp, t::WebFetchTool::create(std::move(c)));
    });
}

// Works in three stages: convert all arguments, let the preset fill in the name and description,
// then apply the caller's own texts. A wrongly typed argument is thus reported before an unknown
// preset.
PyObject* webhook_new(PyTypeObject* tp, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"url", "preset", "name", "description", "timeout_s"}, 1, "WebhookTool");
        t::WebhookConfig c;
        c.url = convert_arg(a, 0, to_string);
        std::string preset = a[1] ? convert_arg(a, 1, to_string) : std::string("slack");
        std::optional<std::string> name = opt_string_arg(a, 2);
        std::optional<std::string> description = opt_string_arg(a, 3);
        c.timeout = timeout_arg(a, 4, 10);
        // The comparison is exact, so "Slack" with a capital matches no branch and ends in the
        // ValueError below.
        if (preset == "slack") {
            c.preset = t::WebhookPreset::Slack;
            c.name = "slack_notify";
            c.description =
                "Post a message to a fixed Slack channel. Use SPARINGLY for important signals (escalations, completed "
                "tasks, errors). Do not spam.";
        } else if (preset == "discord") {
            c.preset = t::WebhookPreset::Discord;
            c.name = "discord_notify";
            c.description = "Post a message to a fixed Discord channel. Use SPARINGLY for important signals. Do not spam.";
        } else if (preset == "generic") {
            c.preset = t::WebhookPreset::Generic;
            c.name = "webhook_post";
            c.description =
                "POST a JSON payload to a fixed webhook URL. The `message` argument must be the FULL JSON body the "
                "endpoint expects.";
        } else {
            // Stops before create is reached. The message quotes the rejected preset and leaves
            // out the URL.
            value_error(fmt::format("WebhookTool preset must be 'slack' | 'discord' | 'generic', got '{}'", preset));
        }
        // Has to come after the preset branches, which assign both fields and would overwrite the
        // caller's texts. With preset "discord" and name "ops", the tool is called "ops" but keeps
        // the Discord description.
        if (name) c.name = std::move(*name);
        if (description) c.description = std::move(*description);
        return finish(tp, t::WebhookTool::create(std::move(c)));
    });
}

// Unlike the other constructors that take a base_url, this one fills in no fallback: base_url and
// from_addr reach the config as empty optionals when they are not given.
PyObject* gmail_new(PyTypeObject* tp, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"access_token", "base_url", "timeout_s", "from_addr"}, 1, "GmailSendTool");
        t::GmailSendConfig c;
        c.access_token = convert_arg(a, 0, to_string);
        c.base_url = opt_string_arg(a, 1);
        c.timeout = timeout_arg(a, 2, 30);
        c.from_addr = opt_string_arg(a, 3);
        return finish(tp, t::GmailSendTool::create(std::move(c)));
    });
}

// The key goes through the constructor of TtsConfig, and model and max_text_len are assigned only
// when given. Their defaults therefore come from that config, while those for the URL and the
// timeout are set here.
PyObject* tts_new(PyTypeObject* tp, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"api_key", "model", "base_url", "timeout_s", "max_text_len"}, 1, "TtsAudioTool");
        t::TtsConfig c(convert_arg(a, 0, to_string));
        if (a[1]) c.model = convert_arg(a, 1, to_string);
        c.base_url = base_url_or(a, 2, t::kOpenAiBaseUrl);
        c.timeout = timeout_arg(a, 3, 120);
        if (a[4]) c.max_text_len = convert_arg(a, 4, to_u64);
        return finish(tp, t::TtsAudioTool::create(std::move(c)));
    });
}

// Same pattern as tts_new without the length limit: an omitted model keeps the value DalleConfig
// starts with.
PyObject* dalle_new(PyTypeObject* tp, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"api_key", "model", "base_url", "timeout_s"}, 1, "DalleImageTool");
        t::DalleConfig c(convert_arg(a, 0, to_string));
        if (a[1]) c.model = convert_arg(a, 1, to_string);
        c.base_url = base_url_or(a, 2, t::kOpenAiBaseUrl);
        c.timeout = timeout_arg(a, 3, 120);
        return finish(tp, t::DalleImageTool::create(std::move(c)));
    });
}

// Same pattern as tts_new, with a limit in bytes on the file size in place of the text length. An
// omitted limit keeps the value of WhisperConfig.
PyObject* whisper_new(PyTypeObject* tp, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"api_key", "model", "base_url", "timeout_s", "max_file_size_bytes"}, 1, "WhisperTranscribeTool");
        t::WhisperConfig c(convert_arg(a, 0, to_string));
        if (a[1]) c.model = convert_arg(a, 1, to_string);
        c.base_url = base_url_or(a, 2, t::kOpenAiBaseUrl);
        c.timeout = timeout_arg(a, 3, 120);
        if (a[4]) c.max_file_size_bytes = convert_arg(a, 4, to_u64);
        return finish(tp, t::WhisperTranscribeTool::create(std::move(c)));
    });
}

// ----------------------------------------------------------------------------- names and reprs

template <class T, ClassSpec& (*Spec)()>
PyObject* tool_name(PyObject* self, void*) {
    // Python passes a getter only the object and an unused closure pointer, so the class to borrow
    // against comes in as the template argument Spec.
    return guard([&]() -> PyObject* {
        Borrow<Held<T>> me(self, Spec());
        return from_string(me->tool->name());
    });
}

// Builds the text from the class name in the spec, for example "BraveSearchTool()", and never
// looks inside the object, so no config value can reach it.
template <ClassSpec& (*Spec)()>
PyObject* fixed_repr(PyObject*) {
    return guard([&]() -> PyObject* { return from_string(fmt::format("{}()", Spec().name)); });
}

template <class T, ClassSpec& (*Spec)()>
PyGetSetDef* name_getset() {
    // Static because Python keeps pointing at this table for as long as the type exists. Each tool
    // class gets its own copy through the template arguments. The null setter makes name
    // read-only, and the all-null row marks the end.
    static PyGetSetDef defs[] = {
        {"name", &tool_name<T, Spec>, nullptr, nullptr, nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    return defs;
}

// A type slot holds an untyped pointer, so the compiler no longer checks that f has the signature
// its slot calls for.
#define CV_SLOT(slot, f) PyType_Slot{slot, reinterpret_cast<void*>(f)}

// One class: its spec function, its extractor row and its registration.
#define CV_NET_TOOL(fn, T, cls, ctor, repr)                                                                      \
    ClassSpec& fn##_spec() {                                                                                     \
        static ClassSpec spec = make_class<Held<T>>(cls, "corvane.tools", nullptr, (name_getset<T, fn##_spec>()), \
                                                    {CV_SLOT(Py_tp_new, &ctor), CV_SLOT(Py_tp_repr, (repr))});   \
        return spec;                                                                                             \
    }                                                                                                            \
    core::ToolPtr fn##_of(PyObject* o) {                                                                         \
        Borrow<Held<T>> b(o, fn##_spec());                                                                       \
        return b->tool;                                                                                          \
    }                                                                                                            \
    CORVANE_REGISTER_CLASS(fn##_spec());

// Declared early to break a cycle: the webhook expansion below needs this name for its repr slot,
// while the body needs webhook_spec, which that same expansion defines.
PyObject* webhook_repr(PyObject* self);

}  // namespace

// The first macro argument is pasted into function names, so this row defines brave_search_spec
// and brave_search_of. The rows stand outside the unnamed namespace, which lets other source files
// link to those functions. A spec may name itself in its repr argument because only its address is
// taken there.
CV_NET_TOOL(brave_search, s::BraveSearchTool, "BraveSearchTool", brave_new, &fixed_repr<brave_search_spec>)
CV_NET_TOOL(tavily_search, s::TavilySearchTool, "TavilySearchTool", tavily_search_new, &fixed_repr<tavily_search_spec>)
CV_NET_TOOL(tavily_extract, s::TavilyExtractTool, "TavilyExtractTool", tavily_extract_new, &fixed_repr<tavily_extract_spec>)
CV_NET_TOOL(duckduckgo_search, s::DuckDuckGoSearchTool, "DuckDuckGoSearchTool", duckduckgo_new,
            &fixed_repr<duckduckgo_search_spec>)
CV_NET_TOOL(http_request, t::HttpRequestTool, "HttpRequestTool", http_request_new, &fixed_repr<http_request_spec>)
CV_NET_TOOL(web_fetch, t::WebFetchTool, "WebFetchTool", web_fetch_new, &fixed_repr<web_fetch_spec>)
CV_NET_TOOL(webhook, t::WebhookTool, "WebhookTool", webhook_new, &webhook_repr)
CV_NET_TOOL(gmail_send, t::GmailSendTool, "GmailSendTool", gmail_new, &fixed_repr<gmail_send_spec>)
CV_NET_TOOL(tts_audio, t::TtsAudioTool, "TtsAudioTool", tts_new, &fixed_repr<tts_audio_spec>)
CV_NET_TOOL(dalle_image, t::DalleImageTool, "DalleImageTool", dalle_new, &fixed_repr<dalle_image_spec>)
CV_NET_TOOL(whisper_transcribe, t::WhisperTranscribeTool, "WhisperTranscribeTool", whisper_new,
            &fixed_repr<whisper_transcribe_spec>)

namespace {

// Shows the name after any override by the caller; a tool built with the default preset and no
// name reads WebhookTool(name='slack_notify').
PyObject* webhook_repr(PyObject* self) {
    return guard([&]() -> PyObject* {
        Borrow<Held<t::WebhookTool>> me(self, webhook_spec());
        return from_string(fmt::format("WebhookTool(name='{}')", me->tool->config().name));
    });
}

}  // namespace
}  // namespace corvane::py
