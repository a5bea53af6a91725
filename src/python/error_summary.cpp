#include "python/error_summary.hpp"

#include "python/interrupt.hpp"

namespace corvane::py {

std::string python_error_summary() {
    catch_interrupt();
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    if (!type) return "SystemError: no exception set";
    PyErr_NormalizeException(&type, &value, &tb);
    Ref t = Ref::steal(type), v = Ref::steal(value), b = Ref::steal(tb);
    std::string name = "<unknown>";
    // `type` is still valid here because `t` owns it.
    if (Ref qn = Ref::steal(PyObject_GetAttrString(type, "__qualname__")); qn && PyUnicode_Check(qn.get())) {
        try {
            name = to_string(qn.get());
        } catch (const PyErrSet&) {
        }
    }
    // Drops an error left by the name lookup, so that str() starts with none pending.
    PyErr_Clear();
    std::string text = "<exception str() failed>";
    if (Ref s = Ref::steal(v ? PyObject_Str(v.get()) : nullptr)) {
        try {
            text = to_string(s.get());
        } catch (const PyErrSet&) {
            text = "<exception str() failed>";
        }
    }
    PyErr_Clear();
    return name + ": " + text;
}

}  // namespace corvane::py
