#include "python/json_text.hpp"

#include <algorithm>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "core/json_read.hpp"
#include "core/keyed_hash.hpp"

namespace corvane::py {
namespace {

struct Unreadable {};

class Builder {
public:
    explicit Builder(std::string_view text) : text_(text), rd_(text) {}

    Ref document() {
        Ref v = value();
        if (!rd_.finish()) throw Unreadable{};
        return v;
    }

private:
    template <class T>
    T must(core::JsonResult<T> r) {
        if (!r) throw Unreadable{};
        return std::move(*r);
    }
    void must(core::JsonResult<void> r) {
        if (!r) throw Unreadable{};
    }

    static Ref str(std::string_view s) {
        return Ref::check(PyUnicode_DecodeUTF8(s.data(), Py_ssize_t(s.size()), "strict"));
    }

    Ref value() {
        using Kind = core::JsonReader::Kind;
        switch (rd_.peek()) {
            case Kind::Null:
                must(rd_.read_null());
                return Ref::borrow(Py_None);
            case Kind::Bool:
                return Ref::borrow(must(rd_.read_bool()) ? Py_True : Py_False);
            case Kind::Number: {
                auto n = must(rd_.read_number());
                switch (n.type) {
                    case core::JsonReader::Number::Unsigned: return Ref::check(PyLong_FromUnsignedLongLong(n.u));
                    case core::JsonReader::Number::Signed: return Ref::check(PyLong_FromLongLong(n.i));
                    default: return Ref::check(PyFloat_FromDouble(n.f));
                }
            }
            case Kind::String: return str(must(rd_.read_string_view()));
            case Kind::Array: {
                must(rd_.begin_array("a sequence"));
                Ref list = Ref::check(PyList_New(0));
                while (must(rd_.next_element())) {
                    Ref item = value();
                    if (PyList_Append(list.get(), item.get()) != 0) throw PyErrSet{};
                }
                return list;
            }
            case Kind::Object: {
                must(rd_.begin_object("a map"));
                // Members go to a buffer shared by all objects of the text (this object's stand
                // from `base` on), then into the dict with their keys in sorted byte order, as
                // JSON values hold them. The stable sort keeps a repeated key's members in text
                // order, so the last one's value stays.
                const std::size_t base = members_.size();
                while (true) {
                    auto key = must(rd_.next_key());
                    if (!key) break;
                    auto [stable_key, key_obj] = key_str(*key);
                    Ref v = value();
                    members_.push_back(Member{stable_key, std::move(key_obj), std::move(v)});
                }
                auto first = members_.begin() + std::ptrdiff_t(base);
                auto by_key = [](const Member& a, const Member& b) { return a.key < b.key; };
                if (!std::is_sorted(first, members_.end(), by_key)) std::stable_sort(first, members_.end(), by_key);
                Ref dict = Ref::check(PyDict_New());
                for (auto it = first; it != members_.end(); ++it)
                    if (PyDict_SetItem(dict.get(), it->key_obj.get(), it->value.get()) != 0) throw PyErrSet{};
                members_.resize(base);
                return dict;
            }
            default: throw Unreadable{};
        }
    }

    // A key's bytes, where they stay put for the whole read (the text itself, or a copy when the
    // reader's view points into its scratch buffer: a key with escapes), and its str. Keys met
    // again share one str and its cached hash.
    std::pair<std::string_view, Ref> key_str(std::string_view key) {
        auto it = keys_.find(key);
        if (it == keys_.end()) {
            const std::less<const char*> before;
            const bool in_text = !before(key.data(), text_.data()) &&
                                 !before(text_.data() + text_.size(), key.data() + key.size());
            const std::string_view kept = in_text ? key : std::string_view(copies_.emplace_back(key));
            it = keys_.emplace(kept, str(key)).first;
        }
        return {it->first, Ref::borrow(it->second.get())};
    }

    struct Member {
        std::string_view key;
        Ref key_obj;
        Ref value;
    };

    std::string_view text_;
    core::JsonReader rd_;
    std::vector<Member> members_;
    std::deque<std::string> copies_;  // keys with escapes, unescaped
    core::KeyedMap<std::string_view, Ref> keys_;  // the reply's keys
};

}  // namespace

PyObject* json_text_to_py(std::string_view text) {
    try {
        return Builder(text).document().release();
    } catch (const Unreadable&) {
        return nullptr;
    }
}

}  // namespace corvane::py
