// Values across the boundary: Python objects <-> JSON values, and the small call helpers the
// binding files share. Everything here runs with the interpreter lock held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "python/frame.hpp"

namespace corvane::py {

// Deepest nesting accepted from Python; deeper (or self-containing) input is a ValueError.
inline constexpr int kMaxJsonDepth = 512;

nlohmann::json py_to_json(PyObject* o);
nlohmann::json dict_to_json_object(PyObject* dict);
PyObject* json_to_py(const nlohmann::json& v);  // new reference
// Any sequence of str (list, tuple, ...); a str itself is refused with the TypeError
// "Can't extract `str` to `Vec`".
std::vector<std::string> to_string_sequence(PyObject* o);

// `module.loads(text)`; the caller passes the imported `json` module.
PyObject* json_loads(PyObject* json_module, std::string text);
PyObject* py_call_method(PyObject* o, PyObject* name, PyObject* args_tuple);
PyObject* py_call_method1(PyObject* o, const char* name, PyObject* arg);

// A new list of the items of `o` in iteration order (for_each_item's rules).
Ref items_list(PyObject* o);

// The first item of `o` in iteration order (a new reference), or null at the end; the rest unread.
Ref first_item(PyObject* o);

// Calls `each(key, value)` for every entry of a dict (or subclass), in its order, with the dict, the
// key and the value held while it runs; a dict whose size changes meanwhile ends the walk with an
// internal fault, as a running iteration over it would in Python.
template <class Each>
void for_each_entry(PyObject* dict, Each&& each) {
    Hold hold(dict);
    const Py_ssize_t size = PyDict_Size(dict);
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        Hold k(key), v(value);
        each(k.get(), v.get());
        if (PyDict_Size(dict) != size) throw Fault("dictionary changed size during iteration");
    }
}

// The entry of `dict` (a dict or subclass) under the str `key` as a new reference, or null when
// absent: the lookup may run the `__eq__` of a stored key, and what it finds is held by the caller.
Ref dict_get(PyObject* dict, PyObject* key);
Ref dict_get(PyObject* dict, const char* key);

// Sequence readers: each returns the next item, or nothing at the end or on the first error
// (stored in `err`, which then holds an exception to raise with PyErr_Restore-like semantics).
struct StoredError {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* tb = nullptr;
    explicit operator bool() const { return type != nullptr; }
    void capture();  // takes the pending Python exception
    [[noreturn]] void raise();  // restores it and throws PyErrSet
    ~StoredError();
};
std::optional<std::pair<std::string, PyObject*>> next_name_value_pair(PyObject* iter, StoredError& err);
std::optional<std::string> list_next_string(PyObject* list, Py_ssize_t& cursor, Py_ssize_t start_len,
                                            StoredError& err);
std::optional<std::string> tuple_next_string(PyObject* tuple, Py_ssize_t& cursor, StoredError& err);

PyObject* vectors_to_py(const std::vector<std::vector<float>>& vectors);
// A new list of str, in order.
PyObject* strings_to_py(const std::vector<std::string>& items);

}  // namespace corvane::py

namespace corvane::py {

// The TypeError for a str given where a sequence of items is expected: a str is never taken as a
// sequence of characters.
[[noreturn]] void raise_str_refusal();
// Any sequence of numbers but a str: each item through the interpreter's float conversion, narrowed
// to 32 bits (magnitudes beyond the 32-bit range become infinities). A non-sequence raises the
// type-mismatch TypeError (expected: Sequence); the first failing item, the interpreter's error.
std::vector<float> extract_f32_list(PyObject* o);
// The numbers of an object that exports a C-contiguous one-dimensional buffer of float32 or float64
// (NumPy arrays, array.array('f'/'d'), memoryviews of them), read without a Python call per item and
// narrowed to 32 bits like the sequence reader. False, with `out` untouched and no Python error set,
// for any other object (lists and tuples are never probed).
bool read_f32_buffer(PyObject* o, std::vector<float>& out);
// Any sequence of str but a str, by the same rules; an item that is not a str raises the
// type-mismatch TypeError (expected: PyString).
std::vector<std::string> extract_str_list(PyObject* o);
// The same, but a str itself raises the type-mismatch TypeError (expected: Sequence).
std::vector<std::string> extract_texts(PyObject* o);
// extract_f32_list with a str refused by the type-mismatch TypeError (expected: Sequence).
std::vector<float> extract_vector(PyObject* o);
// A bool, or NumPy's boolean through its __bool__; anything else raises the type-mismatch TypeError.
bool extract_bool(PyObject* o);

}  // namespace corvane::py
