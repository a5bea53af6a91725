/*
 * Turns a Python callable into what a tool definition needs. derive_tool_parameters walks the
 * signature that the inspect module reports and asks json_type_for_annotation for the type of each
 * kept parameter; that function unwraps unions and generics through the typing module and ends in
 * the name table of type_for_name. derive_tool_description works apart from this, on the
 * docstring. Reads that may fail harmlessly clear the Python error and fall back to a default,
 * since an error left pending would be mistaken for a failure of a later call.
 */
#include "python/tool_schema.hpp"

#include <nlohmann/json.hpp>

#include "core/white_space.hpp"

namespace corvane::py {

using json = nlohmann::json;

// The `__name__` of `o` when it is a str; nothing otherwise (any failure of the read counts so).
std::optional<std::string> python_type_name(PyObject* o) {
    PyObject* n = PyObject_GetAttrString(o, "__name__");
    if (!n) {
        PyErr_Clear();
        return std::nullopt;
    }
    // The attribute read returned a new reference, so `keep` must own it before the type check can
    // return early.
    Ref keep = Ref::steal(n);
    if (!PyUnicode_Check(n)) return std::nullopt;
    try {
        return to_string(n);
    } catch (const PyErrSet&) {
        PyErr_Clear();
        return std::nullopt;
    }
}

// Containers are tested before generic_origin, so `list[int]`, whose origin is `list`, gives
// "array". Another generic origin gives "string" even if its name would match a scalar below.
static const char* type_for_name(const std::string& name, bool generic_origin) {
    if (name == "list" || name == "tuple" || name == "set" || name == "frozenset") return "array";
    if (name == "dict") return "object";
    if (generic_origin) return "string";
    if (name == "str") return "string";
    if (name == "int") return "integer";
    if (name == "float") return "number";
    if (name == "bool") return "boolean";
    return "string";
}

// An annotation without a readable name, such as one written as a string, falls through to
// "string".
const char* json_type_for_annotation(PyObject* annotation, PyObject* empty) {
    if (annotation == empty) return "string";
    Ref typing = Ref::check(PyImport_ImportModule("typing"));
    Ref get_origin = Ref::check(PyObject_GetAttrString(typing.get(), "get_origin"));
    Ref get_args = Ref::check(PyObject_GetAttrString(typing.get(), "get_args"));
    Ref union_ = Ref::check(PyObject_GetAttrString(typing.get(), "Union"));
    Ref origin = Ref::check(PyObject_CallFunctionObjArgs(get_origin.get(), annotation, nullptr));
    Ref args = Ref::check(PyObject_CallFunctionObjArgs(get_args.get(), annotation, nullptr));
    PyObject* none_type = reinterpret_cast<PyObject*>(Py_TYPE(Py_None));
    if (origin.get() != Py_None && origin.get() == union_.get()) {
        Ref iter = Ref::check(PyObject_GetIter(args.get()));
        while (PyObject* item = PyIter_Next(iter.get())) {
            Ref member = Ref::steal(item);
            // The first member other than None decides: `Optional[int]` has the members int and
            // NoneType and gives "integer", and `Union[None, str, int]` gives "string". `member`
            // keeps the item alive through the recursion.
            if (item != none_type) return json_type_for_annotation(item, empty);
        }
        // PyIter_Next returns null both at the end and on an error; only this check tells them
        // apart.
        if (PyErr_Occurred()) throw PyErrSet{};
    }
    if (origin.get() != Py_None) {
        if (auto name = python_type_name(origin.get())) return type_for_name(*name, true);
    }
    auto name = python_type_name(annotation);
    if (!name) return "string";
    return type_for_name(*name, false);
}

std::string doc_first_paragraph(std::string_view doc) {
    // "Adds.\n\nMore" gives "Adds."; a docstring that opens with "\n\n" gives an empty text, and
    // derive_tool_description then uses the tool name.
    std::size_t cut = doc.find("\n\n");
    if (cut != std::string_view::npos) doc = doc.substr(0, cut);
    return std::string(core::trim_white_space(doc));
}

// For `f(a: int, b: list = None, *rest)` the properties are a as "integer" and b as "array" with
// empty items, and required is ["a"].
json derive_tool_parameters(PyObject* func) {
    Ref inspect = Ref::check(PyImport_ImportModule("inspect"));
    Ref signature = Ref::check(PyObject_CallMethod(inspect.get(), "signature", "O", func));
    Ref parameter_cls = Ref::check(PyObject_GetAttrString(inspect.get(), "Parameter"));
    Ref empty = Ref::check(PyObject_GetAttrString(parameter_cls.get(), "empty"));
    Ref params = Ref::check(PyObject_GetAttrString(signature.get(), "parameters"));
    Ref items = Ref::check(PyObject_CallMethod(params.get(), "items", nullptr));
    Ref iter = Ref::check(PyObject_GetIter(items.get()));

    json properties = json::object();
    json required = json::array();
    while (PyObject* raw = PyIter_Next(iter.get())) {
        Ref item = Ref::steal(raw);
        if (!PyTuple_Check(raw) || PyTuple_Size(raw) != 2) type_error("bad signature item");
        // PyTuple_GetItem lends its references, so the name and `param` are valid only while
        // `item` holds the tuple.
        std::string param_name = to_string(PyTuple_GetItem(raw, 0));
        PyObject* param = PyTuple_GetItem(raw, 1);
        Ref kind = Ref::check(PyObject_GetAttrString(param, "kind"));
        const long k = PyLong_AsLong(kind.get());
        // -1 is also what a failed conversion returns; the error is cleared so that the check
        // after the loop does not see it.
        if (k == -1 && PyErr_Occurred()) PyErr_Clear();  // unreadable: kept
        if (k == 2 || k == 4) continue;                   // *args, **kwargs
        Ref annotation = Ref::check(PyObject_GetAttrString(param, "annotation"));
        const char* type = json_type_for_annotation(annotation.get(), empty.get());
        json prop{{"type", type}};
        if (std::string_view(type) == "array") prop["items"] = json::object();
        properties[param_name] = std::move(prop);
        Ref def = Ref::check(PyObject_GetAttrString(param, "default"));
        // Identity with the marker means no default was given; a default of None is still a
        // default and leaves the parameter optional.
        if (def.get() == empty.get()) required.push_back(param_name);
    }
    if (PyErr_Occurred()) throw PyErrSet{};
    return json{{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)}};
}

std::string derive_tool_description(PyObject* func, const std::string& name) {
    std::string description;
    if (PyObject* doc = PyObject_GetAttrString(func, "__doc__")) {
        Ref keep = Ref::steal(doc);
        if (PyUnicode_Check(doc)) {
            try {
                // The conversion can fail on a str that has no UTF-8 form, such as one with a lone
                // surrogate; the description then stays empty and the name is used.
                description = doc_first_paragraph(to_string(doc));
            } catch (const PyErrSet&) {
                PyErr_Clear();
            }
        }
    } else {
        PyErr_Clear();
    }
    return description.empty() ? name : description;
}

}  // namespace corvane::py
