/*
 * Turns Python objects into JSON values and C++ vectors, and JSON and vectors back into Python
 * objects. Going in, convert tries type after type on an object and recurses through the list and
 * dict converters, which share one depth counter by reference; a failed attempt clears its Python
 * error before the next one starts. Going out, to_py recurses with the depth passed by value and
 * releases half-built containers when a nested value throws. PyErrSet is thrown while a Python
 * exception is pending, whereas Fault carries its own message. Code stepping through an iterator
 * stores its exception in a StoredError instead, to be raised later.
 */
#include "python/convert.hpp"

#include <bit>
#include <cmath>
#include <cstring>

#include <nlohmann/json.hpp>

#include "python/abi_extras.hpp"

namespace corvane::py {
namespace {

using json = nlohmann::json;

// Counts one level of list or dict nesting for as long as it lives. With the limit at 512, 512
// nested lists pass and the 513th is refused, which also ends the recursion on a list that
// contains itself.
struct DepthGuard {
    int& d;
    explicit DepthGuard(int& depth) : d(depth) {
        if (++d > kMaxJsonDepth) {
            // The destructor does not run for an object whose constructor throws, so the count is
            // taken back here.
            --d;
            value_error("value is nested too deeply to convert (more than 512 levels)");
        }
    }
    ~DepthGuard() { --d; }
};

// Recognises a type by its module and name, so numpy need not be imported or linked. A failed
// lookup counts as no match. The final PyErr_Clear drops whatever error is pending, so do not call
// this while one still matters.
bool type_is(PyObject* o, const char* module, const char* name1, const char* name2) {
    PyObject* tp = reinterpret_cast<PyObject*>(Py_TYPE(o));
    PyObject* m = PyObject_GetAttrString(tp, "__module__");
    PyObject* n = m ? PyObject_GetAttrString(tp, "__name__") : nullptr;
    bool ok = false;
    if (m && n && PyUnicode_Check(m) && PyUnicode_Check(n)) {
        ok = PyUnicode_CompareWithASCIIString(m, module) == 0 &&
             (PyUnicode_CompareWithASCIIString(n, name1) == 0 || PyUnicode_CompareWithASCIIString(n, name2) == 0);
    }
    Py_XDECREF(m);
    Py_XDECREF(n);
    PyErr_Clear();
    return ok;
}

json from_double(double d) {
    // JSON has no NaN or infinity, so both become null.
    if (!std::isfinite(d)) return json(nullptr);
    return json(d);
}

// Takes an int or anything with `__index__`, within the signed 64-bit range. False means no
// integer was stored and no Python error is left, so the caller can try something else.
bool try_int(PyObject* o, json& out) {
    PyObject* idx = PyLong_Check(o) ? (Py_INCREF(o), o) : PyNumber_Index(o);
    if (!idx) {
        PyErr_Clear();
        return false;
    }
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(idx, &overflow);
    Py_DECREF(idx);
    // -1 is both a valid result and the error mark, so only -1 with an error pending is a failure.
    // An int such as 2**63 sets overflow instead; convert then stores it as the float
    // 9223372036854775808.0.
    if (overflow != 0 || (v == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        return false;
    }
    // Non-negative values are stored unsigned, as the JSON parser does with the numbers it reads:
    // 5 becomes number_unsigned, -5 number_integer.
    out = v >= 0 ? json(std::uint64_t(v)) : json(std::int64_t(v));
    return true;
}

// Follows the same contract as try_int: on false, no error stays pending. An int too large for a
// double, such as 10**400, fails here and ends up as its decimal text in convert.
bool try_float(PyObject* o, json& out) {
    double d = PyFloat_AsDouble(o);
    if (d == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    out = from_double(d);
    return true;
}

json convert(PyObject* o, int& depth);

json convert_list(PyObject* o, int& depth) {
    DepthGuard g(depth);
    json arr = json::array();
    for_each_item(
        o, [&](std::size_t n) { arr.get_ref<json::array_t&>().reserve(n); },
        [&](PyObject* item) { arr.push_back(convert(item, depth)); });
    return arr;
}

// The argument must already be a dict or a subclass. JSON objects keep their keys sorted, so the
// dict's insertion order is not preserved.
json convert_dict(PyObject* o, int& depth) {
    DepthGuard g(depth);
    json obj = json::object();
    for_each_entry(o, [&](PyObject* key, PyObject* value) {
        // Keys are not turned into text: {1: 2} raises the mismatch error.
        if (!PyUnicode_Check(key)) raise_mismatch(key, "PyString");
        std::string k = to_string(key);
        json v = convert(value, depth);
        obj[std::move(k)] = std::move(v);
    });
    return obj;
}

json convert(PyObject* o, int& depth) {
    if (o == Py_None) return json(nullptr);
    // The bool singletons are tested before any number, because bool is a subclass of int and True
    // would otherwise become 1.
    if (o == Py_True) return json(true);
    if (o == Py_False) return json(false);
    // Fast paths for the exact builtin types, which no earlier test could accept.
    PyTypeObject* tp = Py_TYPE(o);
    if (tp == &PyUnicode_Type) return json(to_string(o));
    if (tp == &PyFloat_Type) return from_double(PyFloat_AsDouble(o));
    if (tp == &PyList_Type) return convert_list(o, depth);
    if (tp == &PyDict_Type) return convert_dict(o, depth);
    if (tp == &PyLong_Type) {  // not numpy's: a fitting int answers here, any other takes the path below
        json out;
        if (try_int(o, out)) return out;
    }

    // Tested before the numeric attempts, which could turn NumPy's boolean into a number. If its
    // truth test fails, the error is dropped and the later attempts go on.
    if (type_is(o, "numpy", "bool_", "bool")) {
        int t = PyObject_IsTrue(o);
        if (t >= 0) return json(t == 1);
        PyErr_Clear();
    }
    json out;
    // Integer before float, so that a NumPy int64 of 7 gives 7 and not 7.0; a value without
    // `__index__`, such as a NumPy float32, moves on to try_float.
    if (try_int(o, out)) return out;
    if (try_float(o, out)) return out;
    // Subclasses of str arrive here. Text that cannot be encoded, such as a lone surrogate, clears
    // its error and falls through to the str() conversion at the end.
    if (PyUnicode_Check(o)) {
        PyObject* b = PyUnicode_AsUTF8String(o);
        if (b) {
            char* data;
            Py_ssize_t len;
            PyBytes_AsStringAndSize(b, &data, &len);
            // The data pointer belongs to the bytes object, so the text is copied before that
            // object is released.
            std::string s(data, std::size_t(len));
            Py_DECREF(b);
            return json(std::move(s));
        }
        PyErr_Clear();
    }
    if (PyList_Check(o)) return convert_list(o, depth);
    if (PyDict_Check(o)) return convert_dict(o, depth);
    // Anything left over becomes its str() text, tuples included: (1, 2) gives the string "(1,
    // 2)".
    Ref s = Ref::check(PyObject_Str(o));
    return json(to_string(s.get()));
}

}  // namespace

json py_to_json(PyObject* o) {
    int depth = 0;
    return convert(o, depth);
}

std::vector<std::string> to_string_sequence(PyObject* o) {
    return extract_str_list(o);  // list(o) would size itself from o's own __len__
}

// Skips the type tests of convert, so the caller must have checked that this is a dict.
json dict_to_json_object(PyObject* dict) {
    int depth = 0;
    return convert_dict(dict, depth);
}

namespace {

// Returns a new reference. The outermost value has depth 0, so a value at depth 512 still converts
// and one at 513 is refused, scalars included.
PyObject* to_py(const json& v, int depth) {
    if (depth > kMaxJsonDepth) value_error("value is nested too deeply to convert (more than 512 levels)");
    PyObject* r = nullptr;
    switch (v.type()) {
        case json::value_t::null:
            Py_RETURN_NONE;
        case json::value_t::boolean:
            if (v.get<bool>()) Py_RETURN_TRUE;
            Py_RETURN_FALSE;
        // Kept apart from the signed case: 2**64 - 1 read as a signed number would come out as -1.
        case json::value_t::number_unsigned:
            r = PyLong_FromUnsignedLongLong(v.get<std::uint64_t>());
            break;
        case json::value_t::number_integer:
            r = PyLong_FromLongLong(v.get<std::int64_t>());
            break;
        case json::value_t::number_float:
            r = PyFloat_FromDouble(v.get<double>());
            break;
        case json::value_t::string: {
            const auto& s = v.get_ref<const std::string&>();
            // Invalid UTF-8 bytes become U+FFFD instead of failing the whole conversion.
            r = PyUnicode_DecodeUTF8(s.data(), Py_ssize_t(s.size()), "replace");
            break;
        }
        case json::value_t::array: {
            r = PyList_New(0);
            if (!r) break;
            for (const auto& e : v) {
                PyObject* item;
                // The nested call can throw, and the list is held by a raw pointer, so it has to
                // be released on the way out.
                try {
                    item = to_py(e, depth + 1);
                } catch (...) {
                    Py_DECREF(r);
                    throw;
                }
                int rc = PyList_Append(r, item);
                // PyList_Append takes its own reference, so this one is dropped whether or not the
                // append worked. PyDict_SetItem below treats key and item alike.
                Py_DECREF(item);
                if (rc < 0) {
                    Py_DECREF(r);
                    throw PyErrSet{};
                }
            }
            return r;
        }
        case json::value_t::object: {
            r = PyDict_New();
            if (!r) break;
            for (auto it = v.begin(); it != v.end(); ++it) {
                PyObject *key = nullptr, *item = nullptr;
                try {
                    key = from_string(it.key());
                    item = to_py(it.value(), depth + 1);
                } catch (...) {
                    // The key is still null if from_string was the call that threw.
                    Py_XDECREF(key);
                    Py_DECREF(r);
                    throw;
                }
                int rc = PyDict_SetItem(r, key, item);
                Py_DECREF(key);
                Py_DECREF(item);
                if (rc < 0) {
                    Py_DECREF(r);
                    throw PyErrSet{};
                }
            }
            return r;
        }
        default:
            Py_RETURN_NONE;  // binary and discarded values never reach Python
    }
    if (!r) {
        // The Fault replaces the Python error of the failed creation, so that error must not stay
        // pending.
        PyErr_Clear();
        throw Fault("could not create a Python object from a JSON value");
    }
    return r;
}

}  // namespace

PyObject* json_to_py(const json& v) { return to_py(v, 0); }

// Returns a new reference, and the arguments must come as a tuple. A failed lookup and a failed
// call both leave through rethrow_python.
PyObject* py_call_method(PyObject* o, PyObject* name, PyObject* args_tuple) {
    PyObject* attr = PyObject_GetAttr(o, name);
    if (!attr) rethrow_python();
    PyObject* r = PyObject_Call(attr, args_tuple, nullptr);
    Py_DECREF(attr);
    if (!r) rethrow_python();
    return r;
}

PyObject* py_call_method1(PyObject* o, const char* name, PyObject* arg) {
    PyObject* n = PyUnicode_FromString(name);
    if (!n) throw PyErrSet{};
    // The tuple takes its own reference to the argument, so the caller still owns the one it
    // passed.
    PyObject* t = PyTuple_Pack(1, arg);
    if (!t) {
        Py_DECREF(n);
        throw PyErrSet{};
    }
    try {
        PyObject* r = py_call_method(o, n, t);
        Py_DECREF(n);
        Py_DECREF(t);
        return r;
    } catch (...) {
        Py_DECREF(n);
        Py_DECREF(t);
        throw;
    }
}

PyObject* json_loads(PyObject* json_module, std::string text) {
    // Strict decoding: malformed UTF-8 raises UnicodeDecodeError here, where to_py would
    // substitute characters.
    PyObject* s = PyUnicode_DecodeUTF8(text.data(), Py_ssize_t(text.size()), "strict");
    if (!s) throw PyErrSet{};
    try {
        PyObject* r = py_call_method1(json_module, "loads", s);
        Py_DECREF(s);
        return r;
    } catch (...) {
        Py_DECREF(s);
        throw;
    }
}

void StoredError::capture() {
    if (type) return;  // keep the first
    PyErr_Fetch(&type, &value, &tb);
    if (!type) {
        // Without a pending exception the type would stay null and the stored state would read as
        // no error, so a SystemError takes its place.
        PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
        PyErr_Fetch(&type, &value, &tb);
    }
}

// PyErr_Restore takes over the three references, and setting the fields to null keeps the
// destructor from releasing them again. Call it only after a capture; restoring nulls would leave
// PyErrSet thrown with no exception set.
void StoredError::raise() {
    PyErr_Restore(std::exchange(type, nullptr), std::exchange(value, nullptr), std::exchange(tb, nullptr));
    throw PyErrSet{};
}

StoredError::~StoredError() {
    if (type) {
        decref_anywhere(type);
        if (value) decref_anywhere(value);
        if (tb) decref_anywhere(tb);
    }
}

// The object in the returned pair is a new reference that the caller must release. An empty result
// means the end or an error, so the caller has to look at err.
std::optional<std::pair<std::string, PyObject*>> next_name_value_pair(PyObject* iter, StoredError& err) {
    PyObject* item = PyIter_Next(iter);
    if (!item) {
        // PyIter_Next returns null both at the end and on failure; only a pending exception tells
        // them apart.
        if (PyErr_Occurred()) err.capture();
        return std::nullopt;
    }
    std::optional<std::pair<std::string, PyObject*>> out;
    if (!PyTuple_Check(item)) {
        PyErr_SetString(PyExc_TypeError, "bad signature item");
        err.capture();
    } else {
        PyObject* k = PyTuple_GetItem(item, 0);
        PyObject* v = k ? PyTuple_GetItem(item, 1) : nullptr;
        if (!k || !v) {
            // A tuple with fewer than two items lands here, with the IndexError that
            // PyTuple_GetItem has set.
            err.capture();
        } else {
            try {
                std::string name = to_string(k);
                // The value is borrowed from the tuple, which is released below. Taking the
                // reference only after to_string succeeds leaves nothing to undo when that throws.
                Py_INCREF(v);
                out.emplace(std::move(name), v);
            } catch (const PyErrSet&) {
                err.capture();
            }
        }
    }
    Py_DECREF(item);
    return out;
}

std::optional<std::string> list_next_string(PyObject* list, Py_ssize_t& cursor, Py_ssize_t start_len,
                                            StoredError& err) {
    // The list may change between calls. With start_len 3, a list grown to 5 still ends after
    // three items, and one shrunk to 2 ends after two.
    Py_ssize_t bound = std::min(PyList_Size(list), start_len);
    if (cursor >= bound) return std::nullopt;
    // The cursor moves on even if the item turns out not to be convertible, so a later call would
    // start at the next one.
    PyObject* item = PyList_GetItem(list, cursor++);
    try {
        return to_string(item);
    } catch (const PyErrSet&) {
        err.capture();
        return std::nullopt;
    }
}

// A tuple cannot change its length, so no starting length is needed here.
std::optional<std::string> tuple_next_string(PyObject* tuple, Py_ssize_t& cursor, StoredError& err) {
    if (cursor >= PyTuple_Size(tuple)) return std::nullopt;
    PyObject* item = PyTuple_GetItem(tuple, cursor++);
    try {
        return to_string(item);
    } catch (const PyErrSet&) {
        err.capture();
        return std::nullopt;
    }
}

PyObject* strings_to_py(const std::vector<std::string>& items) {
    Ref list = Ref::check(PyList_New(Py_ssize_t(items.size())));
    // PyList_SetItem takes over the new string. If from_string throws, the Ref releases the partly
    // filled list.
    for (std::size_t i = 0; i < items.size(); ++i) PyList_SetItem(list.get(), Py_ssize_t(i), from_string(items[i]));
    return list.release();
}

PyObject* vectors_to_py(const std::vector<std::vector<float>>& vectors) {
    PyObject* outer = PyList_New(Py_ssize_t(vectors.size()));
    if (!outer) throw Fault("could not create a list");
    for (std::size_t i = 0; i < vectors.size(); ++i) {
        PyObject* inner = PyList_New(Py_ssize_t(vectors[i].size()));
        if (!inner) {
            Py_DECREF(outer);
            throw Fault("could not create a list");
        }
        for (std::size_t j = 0; j < vectors[i].size(); ++j) {
            // Widening to double is exact, so 0.1f shows up in Python as 0.10000000149011612.
            PyObject* f = PyFloat_FromDouble(double(vectors[i][j]));
            if (!f) {  // a list with a hole must not reach Python
                Py_DECREF(inner);
                Py_DECREF(outer);
                throw PyErrSet{};
            }
            PyList_SetItem(inner, Py_ssize_t(j), f);
        }
        PyList_SetItem(outer, Py_ssize_t(i), inner);
    }
    return outer;
}

}  // namespace corvane::py

namespace corvane::py {

void raise_str_refusal() { type_error("Can't extract `str` to `Vec`"); }

namespace {

// A sequence that is not a str, item by item (for_each_item).
template <class SizeHint, class Each>
void for_each_sequence_item(PyObject* o, SizeHint&& size_hint, Each&& each) {
    // A str also passes PySequence_Check, so it has to be refused first.
    if (PyUnicode_Check(o)) raise_str_refusal();
    if (!PySequence_Check(o)) raise_mismatch(o, "Sequence");
    for_each_item(o, std::forward<SizeHint>(size_hint), std::forward<Each>(each));
}

}  // namespace

Ref items_list(PyObject* o) {
    // The slice copies the items in one step, so later changes to the original list do not reach
    // the copy.
    if (PyList_Check(o) && iterates_by_position(o, &PyList_Type))
        return Ref::check(PyList_GetSlice(o, 0, PyList_Size(o)));
    Ref out = Ref::check(PyList_New(0));
    for_each_item(o, [&](PyObject* item) {
        if (PyList_Append(out.get(), item) < 0) throw PyErrSet{};
    });
    return out;
}

Ref first_item(PyObject* o) {
    if (PyList_Check(o) && iterates_by_position(o, &PyList_Type))
        return Ref::borrow(PyList_Size(o) > 0 ? PyList_GetItem(o, 0) : nullptr);
    Ref iter = Ref::check(PyObject_GetIter(o));
    Ref item = Ref::steal(PyIter_Next(iter.get()));
    // A null item is the normal end unless an exception is pending.
    if (!item && PyErr_Occurred()) throw PyErrSet{};
    return item;
}

Ref dict_get(PyObject* dict, PyObject* key) {
    // This variant reports errors from hashing or comparing keys, which plain PyDict_GetItem would
    // swallow. The result is borrowed, hence Ref::borrow.
    PyObject* v = PyDict_GetItemWithError(dict, key);
    if (!v && PyErr_Occurred()) throw PyErrSet{};
    return Ref::borrow(v);
}

Ref dict_get(PyObject* dict, const char* key) {
    Ref k = Ref::check(PyUnicode_FromString(key));
    return dict_get(dict, k.get());
}

namespace {

// 'f' or 'd' in native byte order and size ('@', '=' or, on a little-endian machine, '<' before it).
char float_format(const char* format) {
    // In the buffer protocol a null format means unsigned bytes, so it is not a float.
    if (!format) return 0;
    if (format[0] == '@' || format[0] == '=' || (format[0] == '<' && std::endian::native == std::endian::little))
        ++format;
    // The terminator test refuses longer formats such as "ff".
    if ((format[0] == 'f' || format[0] == 'd') && format[1] == '\0') return format[0];
    return 0;
}

}  // namespace

bool read_f32_buffer(PyObject* o, std::vector<float>& out) {
    if (PyList_Check(o) || PyTuple_Check(o) || PyUnicode_Check(o)) return false;
    Py_buffer view;
    if (PyObject_GetBuffer(o, &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0) {
        PyErr_Clear();  // no buffer, or not a contiguous one: the caller reads the object as a sequence
        return false;
    }
    const char kind = float_format(view.format);
    // Only one dimension is taken: a 2 by 3 array is not flattened but reported as unusable.
    const bool usable = view.ndim == 1 && kind != 0 && view.itemsize == (kind == 'f' ? 4 : 8);
    if (usable) {
        // The view's length is in bytes: 24 bytes of float64 make 3 items.
        const std::size_t n = std::size_t(view.len / view.itemsize);
        out.resize(n);
        if (kind == 'f') {
            // An empty buffer leaves `out` without storage (data() null), which memcpy must not get.
            if (n != 0) std::memcpy(out.data(), view.buf, n * sizeof(float));
        } else {
            const auto* d = static_cast<const double*>(view.buf);
            for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(d[i]);
        }
    }
    // The view's memory may be used only until this call, which both usable and unusable buffers
    // must reach.
    PyBuffer_Release(&view);
    return usable;
}

namespace {

// An exact list or tuple of exact floats: converting those items runs no Python code, so nothing can
// change the container meanwhile and the items are read straight through. False, with `out`
// emptied, at the first other item (the caller then reads the whole sequence item by item).
bool read_exact_floats(PyObject* o, std::vector<float>& out) {
    const bool list = PyList_CheckExact(o);
    if (!list && !PyTuple_CheckExact(o)) return false;
    const Py_ssize_t n = list ? PyList_Size(o) : PyTuple_Size(o);
    auto get = list ? PyList_GetItem : PyTuple_GetItem;
    out.resize(std::size_t(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = get(o, i);
        if (!PyFloat_CheckExact(item)) {
            out.clear();
            return false;
        }
        // No error check is needed, since reading an exact float cannot fail.
        out[std::size_t(i)] = static_cast<float>(PyFloat_AsDouble(item));
    }
    return true;
}

}  // namespace

std::vector<float> extract_f32_list(PyObject* o) {
    std::vector<float> out;
    // Tries the fast readers first. The first leaves the vector untouched when it declines and the
    // second empties it, so the item-by-item path always appends to an empty vector.
    if (read_f32_buffer(o, out) || read_exact_floats(o, out)) return out;
    for_each_sequence_item(
        o, [&](std::size_t n) { out.reserve(n); },
        [&](PyObject* item) {
            const double d = PyFloat_AsDouble(item);
            // -1.0 is also an ordinary value, so it counts as a failure only with an exception
            // pending.
            if (d == -1.0 && PyErr_Occurred()) throw PyErrSet{};
            out.push_back(static_cast<float>(d));  // IEEE narrowing: out of range becomes an infinity
        });
    return out;
}

std::vector<std::string> extract_str_list(PyObject* o) {
    std::vector<std::string> out;
    for_each_sequence_item(o, [&](std::size_t n) { out.reserve(n); },
                           [&](PyObject* item) { out.push_back(to_string(item)); });
    return out;
}

std::vector<std::string> extract_texts(PyObject* o) {
    // Checked before extract_str_list, which would refuse a str with a different message.
    if (PyUnicode_Check(o)) raise_mismatch(o, "Sequence");
    return extract_str_list(o);
}

std::vector<float> extract_vector(PyObject* o) {
    if (PyUnicode_Check(o)) raise_mismatch(o, "Sequence");
    return extract_f32_list(o);
}

// Plain ints are refused, 0 and 1 included. Unlike convert, a failing truth test raises here
// instead of being cleared.
bool extract_bool(PyObject* o) {
    if (o == Py_True) return true;
    if (o == Py_False) return false;
    if (type_is(o, "numpy", "bool_", "bool")) {
        const int t = PyObject_IsTrue(o);
        if (t < 0) throw PyErrSet{};
        return t == 1;
    }
    raise_mismatch(o, "PyBool");
}

}  // namespace corvane::py
