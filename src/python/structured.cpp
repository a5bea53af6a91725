// corvane.providers: `with_structured_output` and the StructuredChatModel class.
#include "python/structured.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "python/chat_model.hpp"
#include "python/convert.hpp"
#include "python/messages.hpp"
#include "python/runtime.hpp"

namespace corvane::py {
namespace {

// A dict that a schema method returned, or ValueError `not_dict`.
nlohmann::json schema_dict(Ref result, const char* not_dict) {
    // value_error has to throw, since the conversion below relies on `result` being a dict.
    if (!PyDict_Check(result.get())) value_error(not_dict);
    return dict_to_json_object(result.get());
}

// The JSON Schema of a dict, a Pydantic model class (model_json_schema) or an object with schema().
nlohmann::json schema_from_py(PyObject* schema) {
    // A dict is taken as the schema itself, before any attribute lookup. The order of the two
    // lookups after it matters too: current Pydantic classes have both methods, with schema()
    // deprecated, so model_json_schema is tried first.
    if (PyDict_Check(schema)) return dict_to_json_object(schema);
    if (Ref method = Ref::steal(PyObject_GetAttrString(schema, "model_json_schema"))) {
        // Only a failed lookup falls through to schema(). Once the method is found, an exception
        // it raises, or a result that is not a dict, ends the conversion.
        return schema_dict(Ref::check(PyObject_CallObject(method.get(), nullptr)),
                           "schema.model_json_schema() must return a dict");
    }
    PyErr_Clear();  // whatever made the lookup fail
    if (Ref method = Ref::steal(PyObject_GetAttrString(schema, "schema"))) {
        return schema_dict(Ref::check(PyObject_CallObject(method.get(), nullptr)), "schema.schema() must return a dict");
    }
    // The failed lookup left an exception set, which must be gone before the ValueError below is
    // raised in its place.
    PyErr_Clear();
    value_error(
        "schema must be a dict (JSON Schema), a Pydantic model class, or have a .schema()/.model_json_schema() "
        "method");
}

// Reads the arguments, converts the schema to JSON, settles the name and wraps the given model,
// all under guard. No request is sent to the model here.
PyObject* with_structured_output(PyObject*, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"model", "schema", "name", "strict"}, 2, "with_structured_output");
        std::optional<std::string> name;
        if (a.opt(2)) name = convert_arg(a, 2, to_string);
        const bool strict = a[3] ? convert_arg(a, 3, to_bool) : true;
        core::ChatModelPtr model = extract_chat_model(a[0]);
        nlohmann::json schema = schema_from_py(a[1]);
        if (!name) {
            // The title must be looked up before `schema` is moved into the model below. {"title":
            // "Person"} gives "Person", while a missing title or a non-string one such as 5 gives
            // "Output". A name passed by the caller skips this.
            auto title = schema.find("title");
            name = (title != schema.end() && title->is_string()) ? title->get<std::string>() : std::string("Output");
        }
        auto structured =
            std::make_shared<parsers::StructuredChatModel>(std::move(*name), std::move(schema), std::move(model), strict);
        // This copy has to be made before `structured` is moved from on the next line. Both
        // pointers then share ownership of one object.
        core::ChatModelPtr as_chat = structured;
        return py_new(structured_chat_spec(), StructuredValue{std::move(structured), std::move(as_chat)});
    });
}

// Goes through the general chat interface and returns a response dict, so the schema's effect
// shows only in the reply's text.
PyObject* structured_invoke(PyObject* self, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"messages", "temperature", "max_tokens"}, 1, "invoke");
        Borrow<StructuredValue> me(self, structured_chat_spec());
        ChatRequest request = chat_request_args(a);
        // Copies the shared pointer out of the borrowed value, so the call below holds its own
        // reference to the model.
        core::ChatModelPtr model = me->model;
        // The lambda uses only C++ values, as code run under allow_threads must. Arguments are
        // converted before it and the result after it. The messages are moved, so
        // `request.messages` must not be read again.
        auto result = allow_threads([&] { return model->invoke(std::move(request.messages), request.options, {}); });
        if (!result) runtime_error(result.error().to_string());
        return chat_response_to_py(*result);
    });
}

// Takes the same arguments as invoke, through the same chat_request_args, but hands back the
// parsed JSON value instead of a response dict.
PyObject* structured_invoke_structured(PyObject* self, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"messages", "temperature", "max_tokens"}, 1, "invoke_structured");
        Borrow<StructuredValue> me(self, structured_chat_spec());
        ChatRequest request = chat_request_args(a);
        // Uses `structured`, not `model`, because invoke_structured is called on the concrete
        // class.
        auto model = me->structured;
        auto result = allow_threads(
            [&] { return model->invoke_structured(std::move(request.messages), request.options, {}); });
        // A failed call comes back as an error value, not a C++ exception, and must be tested
        // before `*result` is read.
        if (!result) runtime_error(result.error().to_string());
        return json_to_py(*result);
    });
}

PyObject* structured_repr(PyObject* self) {
    return guard([&]() -> PyObject* {
        Borrow<StructuredValue> me(self, structured_chat_spec());
        return from_string(fmt::format("StructuredChatModel(model='{}')", me->model->name()));
    });
}

// CPython reads this table up to the entry with a null name, so new methods go before it.
PyMethodDef kStructuredMethods[] = {
    {"invoke", fn(&structured_invoke), kKw,
     "invoke($self, messages, temperature=None, max_tokens=None)\n--\n\n"
     "Standard invoke: returns the normal response dict, whose text is valid JSON. A reply that is not\n"
     "JSON raises RuntimeError instead."},
    {"invoke_structured", fn(&structured_invoke_structured), kKw,
     "invoke_structured($self, messages, temperature=None, max_tokens=None)\n--\n\n"
     "Returns the parsed JSON directly. Raises RuntimeError when the model returns malformed JSON; the\n"
     "message includes the schema name and the raw response for debugging."},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef kWithStructuredOutputDef{
    "with_structured_output", fn(&with_structured_output), kKw,
    "with_structured_output(model, schema, name=None, strict=True)\n--\n\n"
    "Wraps any chat model with a JSON Schema for structured output.\n\n"
    "`schema` is a dict (a raw JSON Schema) or a Pydantic model class (with `model_json_schema()`).\n"
    "`name` defaults to the schema's title, or \"Output\" when it has none. `strict=True` (the default)\n"
    "makes providers refuse non-conforming responses where they support it (OpenAI, from gpt-4o on);\n"
    "use `strict=False` for open and older models without strict mode."};

CORVANE_REGISTER_FUNCTION("providers", kWithStructuredOutputDef);

}  // namespace

ClassSpec& structured_chat_spec() {
    // Built on the first call, so the registrations below and the methods above get the same spec
    // whichever of them asks first.
    static ClassSpec spec = make_class<StructuredValue>(
        "StructuredChatModel", "corvane.providers", kStructuredMethods, nullptr,
        {{Py_tp_repr, reinterpret_cast<void*>(&structured_repr)}});
    return spec;
}

namespace {
CORVANE_REGISTER_CLASS(structured_chat_spec());
CORVANE_REGISTER_CHAT_CLASS(structured_chat_spec(), StructuredValue);
}  // namespace

}  // namespace corvane::py
