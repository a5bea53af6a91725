// corvane.parsers: the output parsers as plain functions, the format-instruction snippets, and the
// two functions that ask a chat model to repair output that failed to parse.
#include <nlohmann/json.hpp>

#include "parsers/fixer.hpp"
#include "parsers/partial_json.hpp"
#include "parsers/react.hpp"
#include "parsers/text_parsers.hpp"
#include "parsers/xml.hpp"
#include "python/chat_model.hpp"
#include "python/convert.hpp"
#include "python/json_text.hpp"
#include "python/runtime.hpp"

namespace corvane::py {
namespace {

using nlohmann::json;

// PyList_SetItem takes over the new reference from from_string, so the items are not released
// here. The list is allocated at its final length and each slot is filled once by index. An empty
// vector gives an empty list, not None.
PyObject* string_list(const std::vector<std::string>& items) {
    Ref list = Ref::check(PyList_New(Py_ssize_t(items.size())));
    for (std::size_t i = 0; i < items.size(); ++i) PyList_SetItem(list.get(), Py_ssize_t(i), from_string(items[i]));
    return list.release();
}

// Takes ownership of `value`, so callers can pass a freshly made object straight in.
// PyDict_SetItemString adds a reference of its own, and the Ref drops the caller's one on both the
// normal and the failing path. Passing a borrowed reference here would release it once too often.
void set_item(PyObject* dict, const char* key, PyObject* value) {
    Ref v = Ref::steal(value);
    if (PyDict_SetItemString(dict, key, v.get()) != 0) rethrow_python();
}

// Keeps "no value" apart from "empty value": an unset optional becomes None, while an optional
// holding an empty string still goes through from_string.
PyObject* optional_string(const std::optional<std::string>& s) {
    if (!s) Py_RETURN_NONE;
    return from_string(*s);
}

// One text argument, for the functions of a single `text`.
template <class F>
PyObject* text_function(PyObject* args, PyObject* kw, const char* fname, F&& work) {
    // The callback runs inside the guard, so it may raise through value_error or a failed
    // Ref::check just as code written directly in a guarded body can. `text` lives until the
    // callback has returned, which is why the callbacks can take it by reference.
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"text"}, 1, fname);
        std::string text = convert_arg(a, 0, to_string);
        return work(text);
    });
}

// Both arguments are turned into C++ values before the dict is created. The result holds the pairs
// that the parser returns, so the Python dict has no entry for a tag the parser left out.
PyObject* parse_xml_tags(PyObject*, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"text", "tags"}, 2, "parse_xml_tags");
        std::string text = convert_arg(a, 0, to_string);
        std::vector<std::string> tags = convert_arg(a, 1, to_string_sequence);
        Ref dict = Ref::check(PyDict_New());
        for (const auto& [tag, content] : parsers::parse_xml_tags(text, tags)) {
            // PyDict_SetItem does not take over references, unlike PyList_SetItem. The key and the
            // value therefore stay owned by their Refs and are released at the end of each pass,
            // including when the insert fails.
            Ref key = Ref::steal(from_string(tag));
            Ref value = Ref::steal(from_string(content));
            if (PyDict_SetItem(dict.get(), key.get(), value.get()) != 0) rethrow_python();
        }
        return dict.release();
    });
}

PyObject* parse_nested_xml(PyObject*, PyObject* args, PyObject* kw) {
    return text_function(args, kw, "parse_nested_xml", [](const std::string& text) -> PyObject* {
        json tree = parsers::parse_nested_xml(text);
        // For nlohmann::json, empty() is true for null, for {} and for [], so each of these
        // becomes None. A string value is never empty() in this sense, even with no characters,
        // and is converted.
        if (tree.empty()) Py_RETURN_NONE;
        return json_to_py(tree);
    });
}

PyObject* parse_comma_list(PyObject*, PyObject* args, PyObject* kw) {
    return text_function(args, kw, "parse_comma_list",
                         [](const std::string& text) { return string_list(parsers::parse_comma_list(text)); });
}

PyObject* parse_numbered_list(PyObject*, PyObject* args, PyObject* kw) {
    return text_function(args, kw, "parse_numbered_list",
                         [](const std::string& text) { return string_list(parsers::parse_numbered_list(text)); });
}

PyObject* parse_markdown_list(PyObject*, PyObject* args, PyObject* kw) {
    return text_function(args, kw, "parse_markdown_list",
                         [](const std::string& text) { return string_list(parsers::parse_markdown_list(text)); });
}

PyObject* parse_boolean(PyObject*, PyObject* args, PyObject* kw) {
    return text_function(args, kw, "parse_boolean", [](const std::string& text) -> PyObject* {
        auto r = parsers::parse_boolean(text);
        // value_error leaves by exception and does not return, so the dereference on the next line
        // is reached only with a parsed answer. A text without an answer is thus an error and is
        // not mapped to False.
        if (!r) value_error(r.error().to_string());
        return PyBool_FromLong(*r ? 1 : 0);
    });
}

// Flattens the two-way variant of the parser into one dict whose "kind" tells the caller which
// other keys to expect. An action carries "tool" and "input", a final reply carries "answer".
// "thought" is present in both cases and is None when the reply had none, so callers can index it
// without a test.
PyObject* parse_react_step(PyObject*, PyObject* args, PyObject* kw) {
    return text_function(args, kw, "parse_react_step", [](const std::string& text) -> PyObject* {
        auto r = parsers::parse_react_step(text);
        if (!r) value_error(r.error().to_string());
        Ref dict = Ref::check(PyDict_New());
        // get_if on the address of the variant gives null when another alternative is held, which
        // selects the branch for the final answer.
        if (const auto* action = std::get_if<parsers::ReactAction>(&*r)) {
            set_item(dict.get(), "kind", from_string("action"));
            set_item(dict.get(), "thought", optional_string(action->thought));
            set_item(dict.get(), "tool", from_string(action->tool));
            // The tool input is arbitrary JSON, so it becomes the matching Python value.
            // Ref::check stops on a failed conversion before set_item could receive a null
            // pointer, and release() then hands the reference over, because set_item takes
            // ownership.
            set_item(dict.get(), "input", Ref::check(json_to_py(action->input)).release());
        } else {
            const auto& final = std::get<parsers::ReactFinal>(*r);
            set_item(dict.get(), "kind", from_string("final"));
            set_item(dict.get(), "thought", optional_string(final.thought));
            set_item(dict.get(), "answer", from_string(final.answer));
        }
        return dict.release();
    });
}

PyObject* parse_partial_json(PyObject*, PyObject* args, PyObject* kw) {
    // This runs at every token of a streamed answer, over the whole buffer: the text is read from
    // the str's UTF-8 bytes without a further copy, and straight into Python values.
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"text"}, 1, "parse_partial_json");
        // The encoded bytes object is held in a Ref for the rest of the function because `data`
        // below points into it. Releasing it earlier would leave the view passed to the parser
        // dangling.
        Ref bytes = convert_arg(a, 0, [](PyObject* o) {
            if (!PyUnicode_Check(o)) raise_mismatch(o, "PyString");
            return Ref::check(PyUnicode_AsUTF8String(o));
        });
        char* data = nullptr;
        Py_ssize_t size = 0;
        // Asking for the size as well matters: with a size pointer PyBytes_AsStringAndSize accepts
        // embedded NUL bytes, and the view then covers the whole buffer instead of ending at the
        // first NUL.
        if (PyBytes_AsStringAndSize(bytes.get(), &data, &size) != 0) throw PyErrSet{};
        auto closed = parsers::partial_json_text(std::string_view(data, std::size_t(size)));
        // Two different outcomes end in None: the buffer could not be closed into JSON text, or
        // the closed text still did not convert. While a stream is running both just mean that
        // there is nothing to show yet, so neither raises.
        PyObject* value = closed ? json_text_to_py(*closed) : nullptr;
        if (!value) Py_RETURN_NONE;
        return value;
    });
}

// Stops one step before parse_partial_json and returns the text itself. The result is not parsed
// here, so a returned string is no promise that it is valid JSON.
PyObject* repair_partial_json(PyObject*, PyObject* args, PyObject* kw) {
    return text_function(args, kw, "repair_partial_json", [](const std::string& text) -> PyObject* {
        return optional_string(parsers::repair_partial_json(text));
    });
}

// Builds one dict per table, with "headers" as a list and "rows" as a list of dicts keyed by
// header. With headers name and qty and a row map that holds only name = apple, the row becomes
// {'name': 'apple', 'qty': ''}. Two columns with the same header share one key, so such a row dict
// has fewer entries than the table has columns.
PyObject* parse_markdown_tables(PyObject*, PyObject* args, PyObject* kw) {
    return text_function(args, kw, "parse_markdown_tables", [](const std::string& text) -> PyObject* {
        auto tables = parsers::parse_markdown_tables(text);
        Ref list = Ref::check(PyList_New(0));
        for (const auto& table : tables) {
            Ref dict = Ref::check(PyDict_New());
            set_item(dict.get(), "headers", string_list(table.headers));
            // The lists for rows and tables start empty and grow by PyList_Append, which adds its
            // own reference. The Refs of the appended dicts therefore still release theirs at the
            // end of each pass.
            Ref rows = Ref::check(PyList_New(0));
            for (const auto& row : table.rows) {
                // Keys in column order; each looked up in the row's map.
                Ref r = Ref::check(PyDict_New());
                for (const auto& header : table.headers) {
                    auto it = row.find(header);
                    Ref key = Ref::steal(from_string(header));
                    // A cell missing from the row's map becomes an empty string, so every row dict
                    // of a table has the same keys and callers can index by header without a
                    // check.
                    Ref cell = Ref::steal(from_string(it == row.end() ? std::string() : it->second));
                    if (PyDict_SetItem(r.get(), key.get(), cell.get()) != 0) rethrow_python();
                }
                if (PyList_Append(rows.get(), r.get()) != 0) rethrow_python();
            }
            // release() is needed because set_item takes ownership. Passing rows.get() would have
            // both the Ref and set_item drop the same reference.
            set_item(dict.get(), "rows", rows.release());
            if (PyList_Append(list.get(), dict.get()) != 0) rethrow_python();
        }
        return list.release();
    });
}

// The tags are converted and the snippet is built in one expression, so a bad `tags` argument
// raises before any text is made.
PyObject* xml_format_instructions(PyObject*, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"tags"}, 1, "xml_format_instructions");
        return from_string(parsers::xml_format_instructions(convert_arg(a, 0, to_string_sequence)));
    });
}

PyObject* react_format_instructions(PyObject*, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"tools"}, 1, "react_format_instructions");
        return from_string(parsers::react_format_instructions(convert_arg(a, 0, to_string_sequence)));
    });
}

// The text is a template argument so that each snippet gets a plain function of its own with the
// two-parameter signature that METH_NOARGS expects. No state has to be passed at run time.
template <const char* Text>
PyObject* fixed_text(PyObject*, PyObject*) {
    return guard([&]() -> PyObject* { return from_string(Text); });
}

// These snippets are named arrays because a string literal cannot be a template argument, while an
// array with static storage can. fixed_text is instantiated on each of them in the table below, so
// they must stay at namespace scope.
constexpr char kBoolean[] = "Respond with a single word: yes or no. Do not include any other prose.";
constexpr char kCommaList[] =
    "Your response should be a comma-separated list of values, like this: item1, item2, item3. Do not number the "
    "items. Do not include any other prose before or after the list.";
constexpr char kMarkdownList[] =
    "Respond with a markdown bulleted list, one item per line:\n- first item\n- second item\n- third item\nDo not "
    "include other prose around the list.";
constexpr char kNumberedList[] =
    "Respond with a numbered list, one item per line, in the format:\n1. first item\n2. second item\n3. third "
    "item\nDo not include other prose around the list.";

PyObject* fix_with_llm(PyObject*, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"raw", "error", "instructions", "model"}, 4, "fix_with_llm");
        std::string raw = convert_arg(a, 0, to_string);
        std::string error = convert_arg(a, 1, to_string);
        std::string instructions = convert_arg(a, 2, to_string);
        // The model is extracted last, after the three texts, so a bad text argument is reported
        // first. From here on only C++ values are used until the call has returned.
        core::ChatModelPtr model = extract_chat_model(a[3]);
        // An empty str stands for no instructions: the prompt then has no format block.
        std::optional<std::string_view> format;
        // `format` is a view into `instructions` and not a copy. `instructions` must therefore
        // stay alive and unchanged until the call below is finished.
        if (!instructions.empty()) format = instructions;
        // The interpreter lock is released while the model is asked, so other Python threads can
        // run. The lambda works on C++ values converted earlier and must not touch `a` or another
        // Python object.
        auto fixed = allow_threads([&] { return parsers::fix_with_llm(model, raw, error, format, {}, {}); });
        // A failed model call is a RuntimeError here, whereas parse_json_with_retry reports its
        // final failure as ValueError. Callers that catch one of them do not catch the other.
        if (!fixed) runtime_error(fixed.error().to_string());
        return from_string(*fixed);
    });
}

// Only `raw` and `model` are required. Parsing, asking for a repair and counting the tries all
// happen inside the parsers call; this function supplies the defaults, builds the instruction text
// and converts the outcome.
PyObject* parse_json_with_retry(PyObject*, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"raw", "model", "schema_hint", "max_retries"}, 2, "parse_json_with_retry");
        std::string raw = convert_arg(a, 0, to_string);
        std::string hint = a[2] ? convert_arg(a, 2, to_string) : std::string();
        // Leaving out max_retries means 1. An explicit 0 is passed on as 0 and is not replaced by
        // the default.
        std::uint64_t max_retries = a[3] ? convert_arg(a, 3, to_u64) : 1;
        core::ChatModelPtr model = extract_chat_model(a[1]);
        // This text tells the fixer what the output should look like. Without a hint it names any
        // JSON value; with the hint {"type": "object"} it reads: valid JSON matching this schema:
        // {"type": "object"}. An empty schema_hint counts the same as one left out.
        const std::string instructions =
            hint.empty() ? std::string("valid JSON (object, array, or scalar)") : "valid JSON matching this schema: " + hint;
        auto value = allow_threads([&] {
            // `raw` is moved into the call, so it must not be used after this point. The
            // conversion to Python objects waits until the lock is held again.
            return parsers::parse_json_with_retry(std::move(raw), model, instructions, max_retries, {}, {});
        });
        if (!value) value_error(value.error().to_string());
        return json_to_py(*value);
    });
}

// One row per function, and each row needs its own registration line below. Rows with kKw belong
// to handlers that take keyword arguments, rows with METH_NOARGS to the two-parameter fixed_text
// functions, so flag and signature must be changed together. CPython reads the part of a docstring
// before the "--" line as the signature shown by help() and inspect. The table has no null row at
// its end because it is addressed by index and not scanned.
PyMethodDef kDefs[] = {
    {"parse_xml_tags", fn(&parse_xml_tags), kKw,
     "parse_xml_tags(text, tags)\n--\n\n"
     "Extracts the FIRST occurrence of each named tag's inner content, trimmed, as {tag: text}. A missing\n"
     "tag is simply absent from the dict and is not an error, so the caller decides whether to retry.\n\n"
     "    >>> parse_xml_tags('<thinking>Let me work this out</thinking><answer>42</answer>',\n"
     "    ...                ['thinking', 'answer'])\n"
     "    {'answer': '42', 'thinking': 'Let me work this out'}"},
    {"parse_nested_xml", fn(&parse_nested_xml), kKw,
     "parse_nested_xml(text)\n--\n\n"
     "Reads XML-like output into nested dicts: leaf tags become strings, container tags dicts of their\n"
     "children, repeated same-name children lists. None when the text holds no element.\n\n"
     "    >>> parse_nested_xml('<root><item>a</item><item>b</item><name>foo</name></root>')\n"
     "    {'root': {'item': ['a', 'b'], 'name': 'foo'}}"},
    {"parse_comma_list", fn(&parse_comma_list), kKw,
     "parse_comma_list(text)\n--\n\n"
     "A comma-separated list; strips surrounding prose, trailing punctuation and quotes around items:\n"
     "\"Here you go: apple, banana, cherry.\" gives ['apple', 'banana', 'cherry']."},
    {"parse_numbered_list", fn(&parse_numbered_list), kKw,
     "parse_numbered_list(text)\n--\n\n"
     "A numbered list; accepts the delimiters `1.`, `1)`, `1:` and `1 -`:\n"
     "\"1. apple\\n2. banana\" gives ['apple', 'banana']."},
    {"parse_markdown_list", fn(&parse_markdown_list), kKw,
     "parse_markdown_list(text)\n--\n\n"
     "A Markdown bulleted list; accepts the bullets `-`, `*`, `+` and `\u2022`:\n"
     "\"- apple\\n* banana\" gives ['apple', 'banana']."},
    {"parse_boolean", fn(&parse_boolean), kKw,
     "parse_boolean(text)\n--\n\n"
     "A yes/no answer: the first yes-word or no-word decides. \"Yes, that's right.\" gives True, \"no way\"\n"
     "gives False. Raises ValueError when the text has neither."},
    {"parse_react_step", fn(&parse_react_step), kKw,
     "parse_react_step(text)\n--\n\n"
     "Reads one Thought / Action / Action Input / Final Answer reply into\n"
     "{\"kind\": \"action\", \"thought\", \"tool\", \"input\"} or {\"kind\": \"final\", \"thought\", \"answer\"}.\n"
     "Raises ValueError when the reply has neither a complete action nor a final answer."},
    {"comma_list_format_instructions", fn(&fixed_text<kCommaList>), METH_NOARGS,
     "comma_list_format_instructions()\n--\n\nThe prompt snippet that asks for a comma-separated list."},
    {"numbered_list_format_instructions", fn(&fixed_text<kNumberedList>), METH_NOARGS,
     "numbered_list_format_instructions()\n--\n\nThe prompt snippet that asks for a numbered list."},
    {"markdown_list_format_instructions", fn(&fixed_text<kMarkdownList>), METH_NOARGS,
     "markdown_list_format_instructions()\n--\n\nThe prompt snippet that asks for a Markdown bulleted list."},
    {"boolean_format_instructions", fn(&fixed_text<kBoolean>), METH_NOARGS,
     "boolean_format_instructions()\n--\n\nThe prompt snippet that asks for a yes/no answer."},
    {"xml_format_instructions", fn(&xml_format_instructions), kKw,
     "xml_format_instructions(tags)\n--\n\nThe prompt snippet that asks for the answer in the given XML tags."},
    {"react_format_instructions", fn(&react_format_instructions), kKw,
     "react_format_instructions(tools)\n--\n\n"
     "The prompt snippet that teaches the Thought / Action / Action Input / Observation / Final Answer\n"
     "format. Each entry describes one tool, as \"name: description\"."},
    {"fix_with_llm", fn(&fix_with_llm), kKw,
     "fix_with_llm(raw, error, instructions, model)\n--\n\n"
     "One fixer call, no parse loop: sends the output that failed to parse and its error to `model`\n"
     "and returns its reply text unchanged. `instructions` may be empty."},
    {"parse_json_with_retry", fn(&parse_json_with_retry), kKw,
     "parse_json_with_retry(raw, model, schema_hint=\"\", max_retries=1)\n--\n\n"
     "Tries to parse `raw` as JSON; on failure asks the fixer model to repair it, parses again, and\n"
     "repeats. Returns the parsed dict, list or scalar, or raises ValueError on final failure."},
    {"parse_partial_json", fn(&parse_partial_json), kKw,
     "parse_partial_json(text)\n--\n\n"
     "Auto-closes unclosed strings, braces and brackets at the end so that a growing buffer can be\n"
     "rendered while tokens arrive. None when the buffer has no recognisable root or the repair still\n"
     "does not parse (a number still being written counts as unfinished)."},
    {"repair_partial_json", fn(&repair_partial_json), kKw,
     "repair_partial_json(text)\n--\n\nThe repaired JSON text instead of the parsed value; None without a '{' or '['."},
    {"parse_markdown_tables", fn(&parse_markdown_tables), kKw,
     "parse_markdown_tables(text)\n--\n\n"
     "Every Markdown table as {\"headers\": [...], \"rows\": [{header: cell}, ...]}. Tolerates tables with\n"
     "and without outer pipes, alignment markers (`|:---:|`), pipes inside backtick code spans, ragged rows\n"
     "(extra cells dropped, missing cells empty) and several tables in one text; cells stay strings."},
};

// The registrations refer to rows of kDefs by position, from 0 to 17. A new row needs one more
// line with the next index, otherwise Python never sees the function; removing a row means
// removing the last line, or its index would point past the table.
CORVANE_REGISTER_FUNCTION("parsers", kDefs[0]);
CORVANE_REGISTER_FUNCTION("parsers", kDefs[1]);
CORVANE_REGISTER_FUNCTION("parsers", kDefs[2]);
CORVANE_REGISTER_FUNCTION("parsers", kDefs[3]);
CORVANE_REGISTER_FUNCTION("parsers", kDefs[4]);
CORVANE_REGISTER_FUNCTION("parsers", kDefs[5]);
CORVANE_REGISTER_FUNCTION("parsers", kDefs[6]);
CORVANE_REGISTER_FUNCTION("parsers", kDefs[7]);
CORVANE_REGISTER_FUNCTION("parsers", kDefs[8]);
CORVANE_REGISTER_FUNCTION("parsers", kDefs[9]);
CORVANE_REGISTER_FUNCTION("parsers", kDefs[10]);
CORVANE_REGISTER_FUNCTION("parsers", kDefs[11]);
CORVANE_REGISTER_FUNCTION("parsers", kDefs[12]);
CORVANE_REGISTER_FUNCTION("parsers", kDefs[13]);
CORVANE_REGISTER_FUNCTION("parsers", kDefs[14]);
CORVANE_REGISTER_FUNCTION("parsers", kDefs[15]);
CORVANE_REGISTER_FUNCTION("parsers", kDefs[16]);
CORVANE_REGISTER_FUNCTION("parsers", kDefs[17]);

}  // namespace
}  // namespace corvane::py
