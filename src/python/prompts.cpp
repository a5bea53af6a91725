// corvane.prompts: chat prompt templates and prompt values, few-shot templates, the two example
// selectors, skills, the system-prompt builder and the instruction-file readers.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/quoted.hpp"
#include "prompts/example_selector.hpp"
#include "prompts/prompt_template.hpp"
#include "prompts/skill_loader.hpp"
#include "template/pystr.hpp"
#include "python/convert.hpp"
#include "python/embeddings.hpp"
#include "python/frame.hpp"
#include "python/runtime.hpp"

namespace corvane::py {
namespace {

using nlohmann::json;

// Treated as immutable once wrapped: the methods that add parts copy `t`, change the copy and wrap
// it in a new object. A template can therefore serve as a common prefix for several others.
struct ChatPromptTemplateValue {
    prompts::ChatPromptTemplate t;
};
// Calls hold the interpreter lock and the object's borrow for their whole length, which is
// what serialises access to the value; empty once a failed fill consumed it.
struct PromptValueValue {
    // An empty optional is the "already consumed" state. Both methods of the class test for it
    // before they use the value.
    std::optional<prompts::PromptValue> value;
};
// Filled completely by the constructor. The methods below only read it.
struct FewShotValue {
    prompts::FewShotChatPromptTemplate t;
};
struct LengthSelectorValue {
    static constexpr bool holds_python = true;  // the counter
    prompts::LengthBasedExampleSelector sel;
};
struct SimilaritySelectorValue {
    static constexpr bool holds_python = true;  // its embedder
    // Shared so that select and warmup can take their own pointer and give up the borrow before
    // they release the interpreter lock.
    std::shared_ptr<prompts::SemanticSimilarityExampleSelector> sel;
};
struct SkillValue {
    prompts::Skill skill;
};
// Unlike the chat template, this value is changed in place: the with_ methods edit `b` and return
// the same Python object.
struct BuilderValue {
    prompts::SystemPromptBuilder b;
};

// Declared ahead because the two sides need each other: the methods name the class specs when they
// borrow or create objects, and the specs, defined at the end, name the tables that hold the
// methods.
ClassSpec& chat_prompt_spec();
ClassSpec& prompt_value_spec();
ClassSpec& few_shot_spec();
ClassSpec& similarity_spec();
ClassSpec& length_spec();
ClassSpec& skill_spec();
ClassSpec& builder_spec();

// ------------------------------------------------------------------------------ helpers

// A text in double quotes with backslash escapes, as the reprs show names and previews.
void debug_quote(std::string& out, std::string_view s) {
    core::append_quoted(out, s, core::QuoteStyle{.nul_as_backslash_zero = true});
}

// An omitted argument becomes an empty object, so the format methods need no separate path for a
// call without variables. Anything present that is not a dict is a type mismatch.
json vars_arg(const Args& a, int i) {
    PyObject* v = a.opt(i);
    if (!v) return json::object();
    return convert_arg(a, i, [](PyObject* o) {
        if (!PyDict_Check(o)) raise_mismatch(o, "PyDict");
        return dict_to_json_object(o);
    });
}

// A list of dicts, each converted to a JSON object; `what` is the ValueError for a non-dict item.
std::vector<core::JsonValue> dict_list_arg(const Args& a, int i, const char* what) {
    PyObject* list = a[i];
    // Called only for its type check, with the 0 as a dummy result. Going through convert_arg lets
    // a wrong type be reported as an error of this argument. Tuples and other sequences are
    // refused; only a list or a subclass of it passes.
    convert_arg(a, i, [](PyObject* o) {
        if (!PyList_Check(o)) raise_mismatch(o, "PyList");
        return 0;
    });
    std::vector<core::JsonValue> out;
    for_each_item(list, [&](PyObject* item) {
        // Raised at the first bad item. The entries collected so far are local and are dropped
        // with the exception, so callers never see a partial list.
        if (!PyDict_Check(item)) value_error(what);
        out.emplace_back(dict_to_json_object(item));
    });
    return out;
}

// Reduces a message to its role and its text. PyDict_SetItemString does not take over references,
// so both Refs keep theirs and release them on return.
PyObject* message_dict(const core::Message& m) {
    Ref d = Ref::check(PyDict_New());
    Ref role = Ref::check(from_string(core::role_text(m.role)));
    Ref content = Ref::check(from_string(core::message_text(m)));
    if (PyDict_SetItemString(d.get(), "role", role.get()) < 0) throw PyErrSet{};
    if (PyDict_SetItemString(d.get(), "content", content.get()) < 0) throw PyErrSet{};
    return d.release();
}

PyObject* message_list(const std::vector<core::Message>& messages) {
    Ref list = Ref::check(PyList_New(Py_ssize_t(messages.size())));
    for (std::size_t i = 0; i < messages.size(); ++i) {
        // PyList_SetItem takes over the new dict. If building a later message throws, the
        // half-filled list is released by its Ref, which is fine because CPython accepts unset
        // slots when it frees a list.
        if (PyList_SetItem(list.get(), Py_ssize_t(i), message_dict(messages[i])) < 0) throw PyErrSet{};
    }
    return list.release();
}

// Takes its argument by value because it lower-cases it in place. Only ASCII letters are changed,
// by adding 32: 'S' is 83 and becomes 115, 's'. "SYSTEM" and "System" thus both match, whatever
// the locale. An unknown role is quoted in the error in its lower-cased form.
core::Role parse_role(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (text == "system") return core::Role::System;
    // "human" and "ai" are accepted as input aliases, and both map to the same enum values as
    // "user" and "assistant". The spelling used by the caller is not kept.
    if (text == "user" || text == "human") return core::Role::User;
    if (text == "assistant" || text == "ai") return core::Role::Assistant;
    if (text == "tool") return core::Role::Tool;
    value_error(fmt::format("unknown role: '{}' (expected system / user / assistant / tool)", text));
}

// One {"role": str, "content": str} dict of a with_placeholder list.
core::Message message_from_dict(PyObject* item) {
    // The checks run in a fixed order: dict, role present, content present, and only then is the
    // role name looked up. A dict like {"role": "boss"} is therefore reported as missing 'content'
    // and not as having an unknown role.
    if (!PyDict_Check(item)) value_error("each message must be a dict");
    Ref role = dict_get(item, "role");
    if (!role) value_error("message dict missing 'role'");
    std::string role_text = to_string(role.get());
    Ref content = dict_get(item, "content");
    if (!content) value_error("message dict missing 'content'");
    std::string text = to_string(content.get());
    core::Message m;
    m.role = parse_role(std::move(role_text));
    // The content becomes a single text part. This is the only kind of part a message can get
    // through this path.
    m.content.emplace_back(core::TextPart{std::move(text)});
    return m;
}

// The single place where a template becomes a Python object. The value is moved in, so callers
// that start from an existing object must pass a copy.
PyObject* new_template(prompts::ChatPromptTemplate t) { return py_new(chat_prompt_spec(), ChatPromptTemplateValue{std::move(t)}); }

// ------------------------------------------------------------------------ ChatPromptTemplate

PyObject* cpt_new(PyTypeObject*, PyObject* args, PyObject* kw) {
    // Accepts no arguments and starts with an empty template, to be extended by the chaining
    // methods. from_messages, from_json and from_dict are the other ways to get one.
    return guard([&]() -> PyObject* {
        Args a(args, kw, {}, 0, "ChatPromptTemplate");
        return new_template({});
    });
}

// The role is a template argument, so the method table can list one instantiation each for system,
// user and assistant, with no role to look up at run time.
template <core::Role R>
PyObject* cpt_push_message(PyObject* self, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"template"}, 1, "method");
        std::string text = convert_arg(a, 0, to_string);
        Borrow<ChatPromptTemplateValue> me(self, chat_prompt_spec());
        // Copying before the append is what keeps the original unchanged. After base =
        // T().system("s"), the calls base.user("x") and base.user("y") give two separate templates
        // that share only their start, and base still has its one part. The copy costs time in
        // proportion to the template's length at each step.
        prompts::ChatPromptTemplate t = me->t;
        t.push_message(R, std::move(text));
        return new_template(std::move(t));
    });
}

// One body serves both slot kinds: the flag selects the method name used for argument errors and
// is passed on to push_placeholder. As with messages, a copy is extended and returned.
template <bool Optional>
PyObject* cpt_push_placeholder(PyObject* self, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"name"}, 1, Optional ? "optional_placeholder" : "placeholder");
        std::string name = convert_arg(a, 0, to_string);
        Borrow<ChatPromptTemplateValue> me(self, chat_prompt_spec());
        prompts::ChatPromptTemplate t = me->t;
        t.push_placeholder(std::move(name), Optional);
        return new_template(std::move(t));
    });
}

PyObject* cpt_placeholder_names(PyObject* self, PyObject*) {
    return guard([&]() -> PyObject* {
        Borrow<ChatPromptTemplateValue> me(self, chat_prompt_spec());
        auto names = me->t.placeholder_names();
        Ref list = Ref::check(PyList_New(Py_ssize_t(names.size())));
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (PyList_SetItem(list.get(), Py_ssize_t(i), from_string(names[i])) < 0) throw PyErrSet{};
        }
        return list.release();
    });
}

// The variables are converted before the template is borrowed, so a bad `vars` fails without
// touching the object. The rendered result is a new PromptValue, and the template can be formatted
// again with other variables.
PyObject* cpt_format(PyObject* self, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"vars"}, 0, "format");
        json vars = vars_arg(a, 0);
        Borrow<ChatPromptTemplateValue> me(self, chat_prompt_spec());
        auto value = me->t.format(vars);
        // A failure while rendering is a RuntimeError. ValueError is used by from_messages,
        // from_json and from_dict, where the description of the template itself is wrong.
        if (!value) runtime_error(value.error().to_string());
        return py_new(prompt_value_spec(), PromptValueValue{std::move(*value)});
    });
}

// Builds one local template from the pairs and wraps it only after the last item, so an error
// anywhere in the list yields no object at all. The outer sequence must be a list and each pair a
// tuple.
PyObject* cpt_from_messages(PyObject*, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"messages"}, 1, "from_messages");
        PyObject* list = a[0];
        convert_arg(a, 0, [](PyObject* o) {
            if (!PyList_Check(o)) raise_mismatch(o, "PyList");
            return 0;
        });
        prompts::ChatPromptTemplate t;
        for_each_item(list, [&](PyObject* item) {
            // PyTuple_Size needs a real tuple, so the type is checked before the length. A
            // two-element list is refused here as well.
            if (!PyTuple_Check(item)) value_error("each message must be a (role, content) tuple");
            if (PyTuple_Size(item) != 2) value_error("each message must be a (role, content) 2-tuple");
            // PyTuple_GetItem returns borrowed references, which need no release; the strings are
            // copied out of them at once.
            std::string role = to_string(PyTuple_GetItem(item, 0));
            std::string content = to_string(PyTuple_GetItem(item, 1));
            // A lower-cased copy is compared with the slot names first, because parse_role does
            // not know them and would raise. ("Placeholder", "history") adds a required slot named
            // history, while ("Human", "Hi") fails both comparisons and goes on to parse_role,
            // which folds the case again itself.
            std::string lower = role;
            for (char& c : lower)
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
            if (lower == "placeholder" || lower == "messages_placeholder") {
                // For a slot the second item is the slot's name and not a template text. The flag
                // says whether the slot is optional.
                t.push_placeholder(std::move(content), false);
            } else if (lower == "optional_placeholder") {
                t.push_placeholder(std::move(content), true);
            } else {
                t.push_message(parse_role(std::move(role)), std::move(content));
            }
        });
        return new_template(std::move(t));
    });
}

// Bad text is reported as ValueError with the parser's own message. from_dict does the same for a
// spec that is already a dict, so callers can treat both entry points alike.
PyObject* cpt_from_json(PyObject*, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"text"}, 1, "from_json");
        std::string text = convert_arg(a, 0, to_string);
        auto t = prompts::ChatPromptTemplate::from_json(text);
        if (!t) value_error(t.error().to_string());
        return new_template(std::move(*t));
    });
}

PyObject* cpt_from_dict(PyObject*, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"spec"}, 1, "from_dict");
        // The dict is turned into a separate JSON value first, so from_value works on C++ data and
        // later changes to the caller's dict have no effect on the template.
        json spec = convert_arg(a, 0, [](PyObject* o) {
            if (!PyDict_Check(o)) raise_mismatch(o, "PyDict");
            return dict_to_json_object(o);
        });
        auto t = prompts::ChatPromptTemplate::from_value(spec);
        if (!t) value_error(t.error().to_string());
        return new_template(std::move(*t));
    });
}

// Writing the text form can fail and is then a RuntimeError. to_dict has no such check, since
// to_value returns the JSON directly and only the conversion to Python remains.
PyObject* cpt_to_json(PyObject* self, PyObject*) {
    return guard([&]() -> PyObject* {
        Borrow<ChatPromptTemplateValue> me(self, chat_prompt_spec());
        auto text = me->t.to_json();
        if (!text) runtime_error(text.error().to_string());
        return from_string(*text);
    });
}

PyObject* cpt_to_dict(PyObject* self, PyObject*) {
    return guard([&]() -> PyObject* {
        Borrow<ChatPromptTemplateValue> me(self, chat_prompt_spec());
        return json_to_py(me->t.to_value());
    });
}

PyObject* cpt_extend(PyObject* self, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"other"}, 1, "extend");
        // `other` is copied out under a borrow that ends inside the lambda, before `self` is
        // borrowed. The copy can then be moved into extend, and neither of the two Python objects
        // changes.
        prompts::ChatPromptTemplate other = convert_arg(a, 0, [](PyObject* o) {
            Borrow<ChatPromptTemplateValue> b(o, chat_prompt_spec());
            return b->t;
        });
        Borrow<ChatPromptTemplateValue> me(self, chat_prompt_spec());
        prompts::ChatPromptTemplate t = me->t;
        t.extend(std::move(other));
        return new_template(std::move(t));
    });
}

// The slot behind the + operator. CPython may call it with the template on either side, so `left`
// is not certain to be one. For a foreign operand NotImplemented is returned instead of raising,
// which lets Python try the other type before it reports a TypeError itself.
PyObject* cpt_add(PyObject* left, PyObject* right) {
    return guard([&]() -> PyObject* {
        if (!is_instance(left, chat_prompt_spec()) || !is_instance(right, chat_prompt_spec())) Py_RETURN_NOTIMPLEMENTED;
        Borrow<ChatPromptTemplateValue> l(left, chat_prompt_spec());
        Borrow<ChatPromptTemplateValue> r(right, chat_prompt_spec());
        // The operands are passed in the order they were written, since the sequence of parts is
        // the sequence of messages. Both inputs are only read.
        return new_template(prompts::ChatPromptTemplate::concat(l->t, r->t));
    });
}

// Counts all parts, messages as well as slots. A template without parts has length 0 and is
// therefore false in a Python truth test, so code that means "is there a template" should compare
// with None.
Py_ssize_t cpt_len(PyObject* self) {
    return guard([&]() -> Py_ssize_t {
        Borrow<ChatPromptTemplateValue> me(self, chat_prompt_spec());
        return Py_ssize_t(me->t.parts.size());
    });
}

// Shows only the slot names and no message texts. Slots history and notes give
// ChatPromptTemplate(placeholders=["history", "notes"]); a template without slots shows empty
// brackets.
PyObject* cpt_repr(PyObject* self) {
    return guard([&]() -> PyObject* {
        Borrow<ChatPromptTemplateValue> me(self, chat_prompt_spec());
        std::string out = "ChatPromptTemplate(placeholders=[";
        bool first = true;
        for (const auto& name : me->t.placeholder_names()) {
            // The separator goes before every name but the first, so no trailing comma has to be
            // removed.
            if (!first) out += ", ";
            first = false;
            debug_quote(out, name);
        }
        out += "])";
        return from_string(out);
    });
}

// ------------------------------------------------------------------------------ PromptValue

PyObject* pv_with_placeholder(PyObject* self, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"name", "messages"}, 2, "with_placeholder");
        std::string name = convert_arg(a, 0, to_string);
        PyObject* list = a[1];
        convert_arg(a, 1, [](PyObject* o) {
            if (!PyList_Check(o)) raise_mismatch(o, "PyList");
            return 0;
        });
        // Every message is read before the value is touched, so a bad one leaves it usable.
        std::vector<core::Message> messages;
        for_each_item(list, [&](PyObject* item) { messages.push_back(message_from_dict(item)); });
        // The third argument asks for a borrow that may change the value; the read-only methods
        // leave it out.
        Borrow<PromptValueValue> me(self, prompt_value_spec(), true);
        if (!me->value) runtime_error("PromptValue already consumed");
        // The fill works on an rvalue and uses it up, so the value is taken out of the object
        // first. Moving from the content leaves the optional still engaged, and only reset() makes
        // it empty. If the fill fails, the object stays empty and later calls raise "already
        // consumed" instead of working on moved-from data.
        prompts::PromptValue taken = std::move(*me->value);
        me->value.reset();
        auto filled = std::move(taken).with_placeholder(name, messages);
        if (!filled) runtime_error(filled.error().to_string());
        // Only a successful fill puts a value back, which makes the object usable for the next
        // slot.
        me->value = std::move(*filled);
        // The method returns the object it was called on, and CPython expects a returned reference
        // to be a new one. Without the extra count the caller's release would free an object that
        // is still in use.
        Py_INCREF(self);
        return self;
    });
}

// Reads the value and leaves it in place, so it can be called repeatedly. An error here, unlike
// one in with_placeholder, does not consume the object.
PyObject* pv_to_messages(PyObject* self, PyObject*) {
    return guard([&]() -> PyObject* {
        Borrow<PromptValueValue> me(self, prompt_value_spec());
        if (!me->value) runtime_error("PromptValue already consumed");
        auto messages = me->value->to_messages();
        if (!messages) runtime_error(messages.error().to_string());
        return message_list(*messages);
    });
}

// ---------------------------------------------------------------- FewShotChatPromptTemplate

PyObject* fs_new(PyTypeObject*, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"example_prompt", "examples", "input_prompt", "system_prefix"}, 3, "FewShotChatPromptTemplate");
        // Copies the template out of its Python object while the borrow lasts. The few-shot
        // template thus owns both prompts, independent of the objects that were passed in.
        auto prompt_of = [](PyObject* o) {
            Borrow<ChatPromptTemplateValue> b(o, chat_prompt_spec());
            return b->t;
        };
        prompts::FewShotChatPromptTemplate t;
        t.example_prompt = convert_arg(a, 0, prompt_of);
        std::vector<core::JsonValue> examples = dict_list_arg(a, 1, "each example must be a dict");
        t.input_prompt = convert_arg(a, 2, prompt_of);
        // Set only when given, so an omitted prefix stays distinct from an empty one.
        if (a.opt(3)) t.system_prefix = convert_arg(a, 3, to_string);
        // with_examples is called on an rvalue and its result is assigned back. The prompts set
        // above travel through this move, so they need not be set again.
        t = std::move(t).with_examples(std::move(examples));
        return py_new(few_shot_spec(), FewShotValue{std::move(t)});
    });
}

// Returns the finished message dicts directly, where ChatPromptTemplate.format returns a
// PromptValue that may still have open slots.
PyObject* fs_format(PyObject* self, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"vars"}, 0, "format");
        json vars = vars_arg(a, 0);
        Borrow<FewShotValue> me(self, few_shot_spec());
        auto messages = me->t.format(vars);
        if (!messages) runtime_error(messages.error().to_string());
        return message_list(*messages);
    });
}

PyObject* fs_repr(PyObject* self) {
    return guard([&]() -> PyObject* {
        Borrow<FewShotValue> me(self, few_shot_spec());
        return from_string(fmt::format("FewShotChatPromptTemplate(examples={})", me->t.examples.size()));
    });
}

// ----------------------------------------------------------------- example selectors

PyObject* entries_to_py(const std::vector<core::JsonValue>& entries) {
    Ref list = Ref::check(PyList_New(Py_ssize_t(entries.size())));
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // Each entry is unwrapped and converted into fresh Python objects, so changing a returned
        // dict does not change the selector's pool.
        if (PyList_SetItem(list.get(), Py_ssize_t(i), json_to_py(entries[i].get())) < 0) throw PyErrSet{};
    }
    return list.release();
}

// A rough token count of one per four bytes, rounded down. "hello world" has 11 bytes and counts
// as 2; a text of up to 3 bytes counts as 0. It counts UTF-8 bytes and not characters, so four
// two-byte letters also count as 2.
std::uint64_t default_estimate(std::string_view text) { return text.size() / 4; }

// A Python counter runs on the calling thread under the lock; its failures never reach select().
prompts::LengthBasedExampleSelector::Counter python_counter(KeptRef callable) {
    // The lambda keeps the callable alive for as long as the selector has its counter. Each
    // failure path clears the pending Python error before it returns a number, because an error
    // left set would surface later in an unrelated call.
    return [shared = std::move(callable)](std::string_view text) -> std::uint64_t {
        // Decoding is strict UTF-8, so a text that is not valid UTF-8 ends in the fallback
        // estimate without the callable being run.
        Ref arg = Ref::steal(PyUnicode_FromStringAndSize(text.data(), Py_ssize_t(text.size())));
        if (!arg) {
            clear_callback_error();
            return default_estimate(text);
        }
        // If the callable raises, this text is counted by the default estimate and the selection
        // goes on. The caller of select() does not see the exception.
        Ref result = Ref::steal(PyObject_CallFunctionObjArgs(shared.get(), arg.get(), nullptr));
        if (!result) {
            clear_callback_error();
            return default_estimate(text);
        }
        // Accepts an int or an object with __index__. A float such as 3.5 has none and counts as
        // 0. A callable that returns the wrong type is thus treated differently from one that
        // raises, which gets the estimate.
        Ref index = Ref::steal(PyNumber_Index(result.get()));
        if (!index) {
            clear_callback_error();
            return 0;
        }
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
        // The conversion returns -1 in three cases: on a value that does not fit, on an error, and
        // for a true -1. The overflow flag and PyErr_Occurred tell them apart. 2**63 sets the flag
        // and gives 0, while a true -1 passes on to the clamp below.
        if (overflow != 0 || (v == -1 && PyErr_Occurred())) {
            clear_callback_error();
            return 0;
        }
        // Negative counts are raised to 0. A plain cast would turn -5 into 18446744073709551611.
        return v < 0 ? 0 : static_cast<std::uint64_t>(v);
    };
}

std::vector<std::string> fields_arg(PyObject* o) { return to_string_sequence(o); }

PyObject* ls_new(PyTypeObject*, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"pool", "max_tokens", "fields", "counter"}, 2, "LengthBasedExampleSelector");
        prompts::LengthBasedExampleSelector sel;
        sel.pool = dict_list_arg(a, 0, "each pool entry must be a dict");
        sel.max_tokens = convert_arg(a, 1, to_u64);
        // By default the fields "input" and "output" are used. A given list replaces both names
        // and is not added to them.
        sel.fields = a.opt(2) ? convert_arg(a, 2, fields_arg) : std::vector<std::string>{"input", "output"};
        if (PyObject* c = a.opt(3)) {
            // The selector outlives this call, while `c` is only a pointer into the arguments, so
            // the callable is handed to a KeptRef that the counter carries along.
            sel.counter = std::make_shared<const prompts::LengthBasedExampleSelector::Counter>(python_counter(KeptRef::borrow(c)));
        } else {
            sel.counter = std::make_shared<const prompts::LengthBasedExampleSelector::Counter>(default_estimate);
        }
        return py_new(length_spec(), LengthSelectorValue{std::move(sel)});
    });
}

// Runs without releasing the interpreter lock, since the counter may be a Python callable. The
// lock must stay held here for as long as python_counter exists in this form.
PyObject* ls_select(PyObject* self, PyObject*) {
    return guard([&]() -> PyObject* {
        Borrow<LengthSelectorValue> me(self, length_spec());
        return entries_to_py(me->sel.select());
    });
}

// The budget is passed for this one call and nothing is assigned to the stored max_tokens, which
// select() keeps using.
PyObject* ls_select_with_budget(PyObject* self, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"max_tokens"}, 1, "select_with_budget");
        std::uint64_t budget = convert_arg(a, 0, to_u64);
        Borrow<LengthSelectorValue> me(self, length_spec());
        return entries_to_py(me->sel.select_with_budget(budget));
    });
}

PyObject* ls_pool_size(PyObject* self, PyObject*) {
    return guard([&]() -> PyObject* {
        Borrow<LengthSelectorValue> me(self, length_spec());
        return PyLong_FromSize_t(me->sel.pool.size());
    });
}

PyObject* ls_repr(PyObject* self) {
    return guard([&]() -> PyObject* {
        Borrow<LengthSelectorValue> me(self, length_spec());
        return from_string(fmt::format("LengthBasedExampleSelector(pool_size={}, max_tokens={})", me->sel.pool.size(), me->sel.max_tokens));
    });
}

PyObject* ss_new(PyTypeObject*, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"pool", "embeddings", "key_field"}, 2, "SemanticSimilarityExampleSelector");
        // The pool is read before the embedder is extracted, so a bad entry is reported first. If
        // no key_field is given, the key is "input".
        std::vector<core::JsonValue> pool = dict_list_arg(a, 0, "each pool entry must be a dict");
        core::EmbeddingsPtr emb = convert_arg(a, 1, extract_embeddings);
        std::string key = a.opt(2) ? convert_arg(a, 2, to_string) : std::string("input");
        auto sel = std::make_shared<prompts::SemanticSimilarityExampleSelector>(std::move(pool), std::move(key), std::move(emb));
        return py_new(similarity_spec(), SimilaritySelectorValue{std::move(sel)});
    });
}

PyObject* ss_select(PyObject* self, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"query", "k"}, 2, "select");
        std::string query = convert_arg(a, 0, to_string);
        std::uint64_t k = convert_arg(a, 1, to_u64);
        std::shared_ptr<prompts::SemanticSimilarityExampleSelector> sel;
        {
            // The inner block ends the borrow before the lock is released below. The copied shared
            // pointer keeps the selector alive meanwhile, even if another thread drops the last
            // reference to the Python object.
            Borrow<SimilaritySelectorValue> me(self, similarity_spec());
            sel = me->sel;
        }
        // Selecting may have to wait for the embedder, so it runs without the interpreter lock.
        // `query` is already a C++ string, and the entries are converted to Python only after the
        // lock is back.
        auto result = allow_threads([&] { return sel->select(query, static_cast<std::size_t>(k), {}); });
        if (!result) runtime_error(result.error().to_string());
        return entries_to_py(*result);
    });
}

// Follows the same pattern as select: copy the pointer, end the borrow, release the lock, then
// work. A failure is raised here as RuntimeError.
PyObject* ss_warmup(PyObject* self, PyObject*) {
    return guard([&]() -> PyObject* {
        std::shared_ptr<prompts::SemanticSimilarityExampleSelector> sel;
        {
            Borrow<SimilaritySelectorValue> me(self, similarity_spec());
            sel = me->sel;
        }
        auto result = allow_threads([&] { return sel->warmup({}); });
        if (!result) runtime_error(result.error().to_string());
        Py_RETURN_NONE;
    });
}

// A plain read of the pool's length. It stays under the borrow and keeps the lock, as there is
// nothing to wait for.
PyObject* ss_pool_size(PyObject* self, PyObject*) {
    return guard([&]() -> PyObject* {
        Borrow<SimilaritySelectorValue> me(self, similarity_spec());
        return PyLong_FromSize_t(me->sel->pool().size());
    });
}

PyObject* ss_repr(PyObject* self) {
    return guard([&]() -> PyObject* {
        Borrow<SimilaritySelectorValue> me(self, similarity_spec());
        return from_string(fmt::format("SemanticSimilarityExampleSelector(pool_size={})", me->sel->pool().size()));
    });
}

// ------------------------------------------------------------------------ Skill and builder

PyObject* skill_new(PyTypeObject*, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"name", "description", "content", "source"}, 3, "Skill");
        prompts::Skill s;
        s.name = convert_arg(a, 0, to_string);
        s.description = convert_arg(a, 1, to_string);
        s.content = convert_arg(a, 2, to_string);
        // `source` stays unset when it is not given, and the getter then returns None.
        if (a.opt(3)) s.source = convert_arg(a, 3, to_string);
        return py_new(skill_spec(), SkillValue{std::move(s)});
    });
}

// The member pointer is a template argument, so one body yields the getters for name, description
// and content. It fits only plain std::string members; `source` is optional and has its own
// getter.
template <std::string prompts::Skill::*Field>
PyObject* skill_get(PyObject* self, void*) {
    return guard([&]() -> PyObject* {
        Borrow<SkillValue> me(self, skill_spec());
        return from_string(me->skill.*Field);
    });
}

PyObject* skill_get_source(PyObject* self, void*) {
    return guard([&]() -> PyObject* {
        Borrow<SkillValue> me(self, skill_spec());
        // A source that is not valid UTF-8 is shown as None instead of raising, so reading the
        // attribute does not fail because of the bytes of a file name. None therefore means either
        // unset or not representable.
        if (!me->skill.source || !tmpl::valid_utf8(*me->skill.source)) Py_RETURN_NONE;
        return from_string(*me->skill.source);
    });
}

// Name and description only. The content may be long and is left out, and so is the source.
PyObject* skill_repr(PyObject* self) {
    return guard([&]() -> PyObject* {
        Borrow<SkillValue> me(self, skill_spec());
        std::string out = "Skill(name=";
        debug_quote(out, me->skill.name);
        out += ", description=";
        debug_quote(out, me->skill.description);
        out += ")";
        return from_string(out);
    });
}

PyObject* builder_new(PyTypeObject*, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"base"}, 1, "SystemPromptBuilder");
        return py_new(builder_spec(), BuilderValue{prompts::SystemPromptBuilder(convert_arg(a, 0, to_string))});
    });
}

// Returns a copy, so the builder does not depend on the Python Skill object afterwards. It is
// shared by with_skill and with_skills.
prompts::Skill skill_of(PyObject* o) {
    Borrow<SkillValue> b(o, skill_spec());
    return b->skill;
}

PyObject* builder_with_skill(PyObject* self, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"skill"}, 1, "with_skill");
        prompts::Skill skill = convert_arg(a, 0, skill_of);
        Borrow<BuilderValue> me(self, builder_spec(), true);
        // Changes the builder in place. After b2 = b.with_skill(s), b2 is b, and both names see
        // the skill. To try variants from a common start, separate builders are needed, unlike
        // with ChatPromptTemplate.
        me->b.with_skill(std::move(skill));
        Py_INCREF(self);
        return self;
    });
}

PyObject* builder_with_skills(PyObject* self, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"skills"}, 1, "with_skills");
        // All elements are converted before the builder changes.
        std::vector<prompts::Skill> skills = convert_arg(a, 0, [](PyObject* o) {
            if (!PyList_Check(o)) raise_mismatch(o, "PyList");
            std::vector<prompts::Skill> out;
            // A list item that is not a Skill throws here, before the builder is borrowed, so
            // either all skills of the list are added or none.
            for_each_item(o, [&](PyObject* item) { out.push_back(skill_of(item)); });
            return out;
        });
        Borrow<BuilderValue> me(self, builder_spec(), true);
        me->b.with_skills(std::move(skills));
        Py_INCREF(self);
        return self;
    });
}

// Both texts are converted before the borrow, then moved in. The call returns the builder even if
// the section was skipped for a blank body, so a chain is not interrupted.
PyObject* builder_with_section(PyObject* self, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"heading", "body"}, 2, "with_section");
        std::string heading = convert_arg(a, 0, to_string);
        std::string body = convert_arg(a, 1, to_string);
        Borrow<BuilderValue> me(self, builder_spec(), true);
        me->b.with_section(std::move(heading), std::move(body));
        Py_INCREF(self);
        return self;
    });
}

PyObject* builder_with_agents_md(PyObject* self, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"body"}, 1, "with_agents_md");
        std::string body = convert_arg(a, 0, to_string);
        Borrow<BuilderValue> me(self, builder_spec(), true);
        me->b.with_agents_md(std::move(body));
        Py_INCREF(self);
        return self;
    });
}

PyObject* builder_build(PyObject* self, PyObject*) {
    return guard([&]() -> PyObject* {
        // Building needs only a read borrow and leaves the builder as it is. More can be added
        // afterwards and build() called again.
        Borrow<BuilderValue> me(self, builder_spec());
        return from_string(me->b.build());
    });
}

PyObject* builder_repr(PyObject* self) {
    return guard([&]() -> PyObject* {
        Borrow<BuilderValue> me(self, builder_spec());
        std::string built = me->b.build();
        // The limit of 60 goes through cp_offset to get a byte length instead of being used as
        // one. substr limits a count that runs past the end, so a short prompt is shown whole. The
        // preview is a view into `built`, which must stay alive until it has been quoted.
        std::string_view preview = std::string_view(built).substr(0, tmpl::cp_offset(built, 60));
        std::string out = "SystemPromptBuilder(preview=";
        debug_quote(out, preview);
        out += ")";
        return from_string(out);
    });
}

// --------------------------------------------------------------------------------- functions

PyObject* load_agents_md_fn(PyObject*, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"path"}, 1, "load_agents_md");
        std::string path = convert_arg(a, 0, to_path);
        auto text = prompts::load_agents_md(path);
        // Two levels are unwrapped here. A failed read is an OSError, a successful read without a
        // text is None, and only then does the double dereference reach the string.
        if (!text) raise(PyExc_OSError, text.error().to_string());
        if (!*text) Py_RETURN_NONE;
        return from_string(**text);
    });
}

PyObject* load_skills_dir_fn(PyObject*, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"dir"}, 1, "load_skills_dir");
        std::string dir = convert_arg(a, 0, to_path);
        auto skills = prompts::load_skills_dir(dir);
        if (!skills) raise(PyExc_OSError, skills.error().to_string());
        Ref list = Ref::check(PyList_New(Py_ssize_t(skills->size())));
        for (std::size_t i = 0; i < skills->size(); ++i) {
            // Each skill is moved out of the result vector into its own Python object, and
            // PyList_SetItem takes over that object's reference. The vector is not used again
            // afterwards.
            PyObject* skill = py_new(skill_spec(), SkillValue{std::move((*skills)[i])});
            if (PyList_SetItem(list.get(), Py_ssize_t(i), skill) < 0) throw PyErrSet{};
        }
        return list.release();
    });
}

// ----------------------------------------------------------------------------------- tables

PyMethodDef kChatPromptMethods[] = {
    {"system", fn(&cpt_push_message<core::Role::System>), kKw,
     "system($self, template)\n--\n\nA new template with a system message template appended."},
    {"user", fn(&cpt_push_message<core::Role::User>), kKw,
     "user($self, template)\n--\n\nA new template with a user message template appended."},
    {"assistant", fn(&cpt_push_message<core::Role::Assistant>), kKw,
     "assistant($self, template)\n--\n\nA new template with an assistant message template appended."},
    {"placeholder", fn(&cpt_push_placeholder<false>), kKw,
     "placeholder($self, name)\n--\n\nA new template with a required message-list slot appended."},
    {"optional_placeholder", fn(&cpt_push_placeholder<true>), kKw,
     "optional_placeholder($self, name)\n--\n\nA new template with an optional message-list slot appended."},
    {"placeholder_names", fn(&cpt_placeholder_names), METH_NOARGS,
     "placeholder_names($self)\n--\n\nThe slot names in order, required and optional, repeats kept."},
    {"format", fn(&cpt_format), kKw,
     "format($self, vars=None)\n--\n\nRender every message template with the partial variables overridden by "
     "`vars`; slots stay open in the returned `PromptValue`."},
    {"from_messages", fn(&cpt_from_messages), kKw | METH_STATIC,
     "from_messages(messages)\n--\n\nBuild a template from (role, template) pairs; the role \"placeholder\" "
     "(or \"messages_placeholder\") makes a required slot named by the second item, \"optional_placeholder\" "
     "an optional one."},
    {"from_json", fn(&cpt_from_json), kKw | METH_STATIC, "from_json(text)\n--\n\nRead the JSON text written by `to_json`."},
    {"from_dict", fn(&cpt_from_dict), kKw | METH_STATIC, "from_dict(spec)\n--\n\nRead the dict written by `to_dict`."},
    {"to_json", fn(&cpt_to_json), METH_NOARGS, "to_json($self)\n--\n\nThe stored form as pretty-printed JSON."},
    {"to_dict", fn(&cpt_to_dict), METH_NOARGS, "to_dict($self)\n--\n\nThe stored form as a dict."},
    {"extend", fn(&cpt_extend), kKw,
     "extend($self, other)\n--\n\nA new template: these parts, then other's; other's partials win."},
    {nullptr, nullptr, 0, nullptr},
};

// The null row at the end of this and the other class tables marks the end for CPython. New rows
// go above it.
PyMethodDef kPromptValueMethods[] = {
    {"with_placeholder", fn(&pv_with_placeholder), kKw,
     "with_placeholder($self, name, messages)\n--\n\nFill every open slot named `name` with the message dicts "
     "({\"role\", \"content\"}); returns this object. A name without an open slot consumes the value."},
    {"to_messages", fn(&pv_to_messages), METH_NOARGS,
     "to_messages($self)\n--\n\nThe final messages as {\"role\", \"content\"} dicts; unfilled optional slots are "
     "dropped."},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef kFewShotMethods[] = {
    {"format", fn(&fs_format), kKw,
     "format($self, vars=None)\n--\n\nThe message dicts: system prefix, examples, then input_prompt rendered with "
     "`vars`."},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef kLengthMethods[] = {
    {"select", fn(&ls_select), METH_NOARGS, "select($self)\n--\n\nThe selected pool entries for max_tokens."},
    {"select_with_budget", fn(&ls_select_with_budget), kKw,
     "select_with_budget($self, max_tokens)\n--\n\nThe selected pool entries for another budget."},
    {"pool_size", fn(&ls_pool_size), METH_NOARGS, "pool_size($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef kSimilarityMethods[] = {
    {"select", fn(&ss_select), kKw,
     "select($self, query, k)\n--\n\nThe k pool entries most similar to `query`, best first."},
    {"warmup", fn(&ss_warmup), METH_NOARGS, "warmup($self)\n--\n\nEmbed the pool now, unless it already is."},
    {"pool_size", fn(&ss_pool_size), METH_NOARGS, "pool_size($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// The null setters make the four attributes read-only: assigning to one from Python raises
// AttributeError. A Skill therefore keeps the values it was created with.
PyGetSetDef kSkillGetSet[] = {
    {"name", &skill_get<&prompts::Skill::name>, nullptr, nullptr, nullptr},
    {"description", &skill_get<&prompts::Skill::description>, nullptr, nullptr, nullptr},
    {"content", &skill_get<&prompts::Skill::content>, nullptr, nullptr, nullptr},
    {"source", &skill_get_source, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef kBuilderMethods[] = {
    {"with_skill", fn(&builder_with_skill), kKw, "with_skill($self, skill)\n--\n\nAppend a skill; returns this builder."},
    {"with_skills", fn(&builder_with_skills), kKw,
     "with_skills($self, skills)\n--\n\nAppend a list of skills; returns this builder."},
    {"with_section", fn(&builder_with_section), kKw,
     "with_section($self, heading, body)\n--\n\nAppend a section unless the body is blank; returns this builder."},
    {"with_agents_md", fn(&builder_with_agents_md), kKw,
     "with_agents_md($self, body)\n--\n\nSet the memory body unless it is blank; returns this builder."},
    {"build", fn(&builder_build), METH_NOARGS, "build($self)\n--\n\nThe system prompt as Markdown."},
    {nullptr, nullptr, 0, nullptr},
};

// The two module functions have single definitions instead of a table. They need static storage,
// since CPython keeps a pointer to the definition and does not copy it.
PyMethodDef kLoadAgentsMd = {"load_agents_md", fn(&load_agents_md_fn), kKw,
                             "load_agents_md(path)\n--\n\nRead one AGENTS.md (or similar instruction or system-prompt) "
                             "file and return its text, or None when the file does not exist."};
PyMethodDef kLoadSkillsDir = {"load_skills_dir", fn(&load_skills_dir_fn), kKw,
                              "load_skills_dir(dir)\n--\n\nRead every md file of the directory as a Skill, sorted by "
                              "file name; an empty list when the directory does not exist."};

// Built on the first call and shared by all later ones, so borrowing, type checks and object
// creation refer to the same class. The length function is entered in both the sequence and the
// mapping slot. The casts to void* lose the signatures, so the compiler will not notice a function
// placed in the wrong slot.
ClassSpec& chat_prompt_spec() {
    static ClassSpec spec = make_class<ChatPromptTemplateValue>(
        "ChatPromptTemplate", "corvane.prompts", kChatPromptMethods, nullptr,
        {{Py_tp_new, reinterpret_cast<void*>(&cpt_new)},
         {Py_tp_repr, reinterpret_cast<void*>(&cpt_repr)},
         {Py_nb_add, reinterpret_cast<void*>(&cpt_add)},
         {Py_sq_length, reinterpret_cast<void*>(&cpt_len)},
         {Py_mp_length, reinterpret_cast<void*>(&cpt_len)}});
    return spec;
}
// Lists no constructor slot, unlike the other specs here. The instances are made by
// ChatPromptTemplate.format.
ClassSpec& prompt_value_spec() {
    static ClassSpec spec = make_class<PromptValueValue>("PromptValue", "corvane.prompts", kPromptValueMethods);
    return spec;
}
ClassSpec& few_shot_spec() {
    static ClassSpec spec = make_class<FewShotValue>("FewShotChatPromptTemplate", "corvane.prompts", kFewShotMethods, nullptr,
                                                     {{Py_tp_new, reinterpret_cast<void*>(&fs_new)},
                                                      {Py_tp_repr, reinterpret_cast<void*>(&fs_repr)}});
    return spec;
}
ClassSpec& similarity_spec() {
    static ClassSpec spec = make_class<SimilaritySelectorValue>(
        "SemanticSimilarityExampleSelector", "corvane.prompts", kSimilarityMethods, nullptr,
        {{Py_tp_new, reinterpret_cast<void*>(&ss_new)}, {Py_tp_repr, reinterpret_cast<void*>(&ss_repr)}});
    return spec;
}
ClassSpec& length_spec() {
    static ClassSpec spec = make_class<LengthSelectorValue>(
        "LengthBasedExampleSelector", "corvane.prompts", kLengthMethods, nullptr,
        {{Py_tp_new, reinterpret_cast<void*>(&ls_new)}, {Py_tp_repr, reinterpret_cast<void*>(&ls_repr)}});
    return spec;
}
// Passes no method table, only the attribute getters. Besides those, a Skill offers its
// constructor and its repr.
ClassSpec& skill_spec() {
    static ClassSpec spec = make_class<SkillValue>("Skill", "corvane.prompts", nullptr, kSkillGetSet,
                                                   {{Py_tp_new, reinterpret_cast<void*>(&skill_new)},
                                                    {Py_tp_repr, reinterpret_cast<void*>(&skill_repr)}});
    return spec;
}
ClassSpec& builder_spec() {
    static ClassSpec spec = make_class<BuilderValue>("SystemPromptBuilder", "corvane.prompts", kBuilderMethods, nullptr,
                                                     {{Py_tp_new, reinterpret_cast<void*>(&builder_new)},
                                                      {Py_tp_repr, reinterpret_cast<void*>(&builder_repr)}});
    return spec;
}

}  // namespace

// A class defined above becomes part of the module only through its line here, so a new spec needs
// one as well. The specs live in the unnamed namespace, which is why they have to be registered in
// this same source file.
CORVANE_REGISTER_CLASS(chat_prompt_spec());
CORVANE_REGISTER_CLASS(prompt_value_spec());
CORVANE_REGISTER_CLASS(few_shot_spec());
CORVANE_REGISTER_CLASS(similarity_spec());
CORVANE_REGISTER_CLASS(length_spec());
CORVANE_REGISTER_CLASS(skill_spec());
CORVANE_REGISTER_CLASS(builder_spec());
CORVANE_REGISTER_FUNCTION("prompts", kLoadAgentsMd);
CORVANE_REGISTER_FUNCTION("prompts", kLoadSkillsDir);

}  // namespace corvane::py
