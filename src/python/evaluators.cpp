// corvane.evaluators: the deterministic metrics as plain functions, the trajectory scorer, the PII
// scrubber class, the model judges, the evaluation harness and case synthesis.
#include "python/evaluators.hpp"

#include <cmath>
#include <span>

#include <nlohmann/json.hpp>

#include "core/json_write.hpp"
#include "eval/harness.hpp"
#include "eval/judge.hpp"
#include "eval/metrics.hpp"
#include "eval/synth.hpp"
#include "eval/trajectory.hpp"
#include "python/abi_extras.hpp"
#include "python/chat_model.hpp"
#include "python/convert.hpp"
#include "python/documents.hpp"
#include "python/error_summary.hpp"
#include "python/runtime.hpp"

namespace corvane::py {
namespace {

using nlohmann::json;

// Takes over the reference to `value`, even a null one from a maker that failed, so callers can
// pass a fresh object without checking it. The dict adds its own reference and `v` drops ours.
void set_item(PyObject* dict, const char* key, PyObject* value) {
    Ref v = Ref::steal(value);
    if (!v || PyDict_SetItemString(dict, key, v.get()) != 0) rethrow_python();
}

PyObject* py_bool(bool b) { return PyBool_FromLong(b ? 1 : 0); }
PyObject* py_float(double v) { return PyFloat_FromDouble(v); }

// Two text arguments.
template <class F>
PyObject* text_pair(PyObject* args, PyObject* kw, const char* fname, const char* n0, const char* n1, F&& work) {
    // Converts in argument order, so when both are wrong the error names the first. `work`
    // receives UTF-8 copies, runs with the interpreter lock held and may throw, since guard turns
    // that into a Python exception.
    return guard([&]() -> PyObject* {
        Args a(args, kw, {n0, n1}, 2, fname);
        std::string x = convert_arg(a, 0, to_string);
        std::string y = convert_arg(a, 1, to_string);
        return work(x, y);
    });
}

// A sequence (a str refused) of 2-tuples of str: (kind, pattern) or (prediction, reference) pairs.
std::vector<std::pair<std::string, std::string>> str_pairs(PyObject* o) {
    // Refused before the sequence test because a str is itself a sequence: "ab" would otherwise be
    // walked as the items "a" and "b".
    if (PyUnicode_Check(o)) raise_str_refusal();
    if (!PySequence_Check(o)) raise_mismatch(o, "Sequence");
    std::vector<std::pair<std::string, std::string>> out;
    for_each_item(o, [&](PyObject* item) {
        // A list of two texts is refused as well; the pair must be a tuple or a subclass of it.
        if (!PyTuple_Check(item)) raise_mismatch(item, "PyTuple");
        const Py_ssize_t len = PyTuple_Size(item);
        if (len != 2) value_error("expected tuple of length 2, but got tuple of length " + std::to_string(len));
        out.emplace_back(to_string(PyTuple_GetItem(item, 0)), to_string(PyTuple_GetItem(item, 1)));
    });
    return out;
}

// Returns the caller's own object, a borrowed reference that the argument tuple or dict keeps
// alive for the call. Its items are not checked here.
PyObject* list_arg(PyObject* o) {
    if (!PyList_Check(o)) raise_mismatch(o, "PyList");
    return o;
}

// A missing key and an explicit None both give no value; anything else goes through to_string, so
// a wrong type is reported and not ignored.
std::optional<std::string> opt_text(PyObject* dict, const char* key) {
    Ref v = dict_get(dict, key);
    if (!v || v.get() == Py_None) return std::nullopt;
    return to_string(v.get());
}

std::optional<std::string> opt_criteria(const Args& a, int i) {
    if (!a.opt(i)) return std::nullopt;
    return convert_arg(a, i, to_string);
}

// Being noreturn, it lets callers read the result straight after `if (!r) raise_core(...)`.
[[noreturn]] void raise_core(const core::Error& e) { runtime_error(e.to_string()); }

// ----------------------------------------------------------------------------------- metrics

PyObject* exact_match(PyObject*, PyObject* args, PyObject* kw) {
    return text_pair(args, kw, "exact_match", "actual", "expected",
                     [](const std::string& x, const std::string& y) { return py_bool(eval::exact_match(x, y)); });
}

// Compares the UTF-8 bytes without normalising: "é" as one code point and as "e" plus a combining
// accent look the same but give False.
PyObject* exact_match_strict(PyObject*, PyObject* args, PyObject* kw) {
    return text_pair(args, kw, "exact_match_strict", "actual", "expected",
                     [](const std::string& x, const std::string& y) { return py_bool(x == y); });
}

// A str argument as its code points, read straight from the str into `buf` (no UTF-8 round trip).
std::span<const char32_t> code_points_arg(const Args& a, int i, std::vector<char32_t>& buf) {
    // The span returned points into `buf`, so it is valid until that buffer is resized or
    // destroyed.
    return convert_arg(a, i, [&](PyObject* o) {
        if (!PyUnicode_Check(o)) raise_mismatch(o, "PyString");
        const Py_ssize_t n = PyUnicode_GetLength(o);
        if (n < 0) throw PyErrSet{};
        // The extra slot keeps the buffer non-empty for an empty str. PyUnicode_AsUCS4 returns the
        // buffer's address and reports failure as null, so a null buffer would look like an error.
        buf.resize(std::size_t(n) + 1);
        // The cast below is sound only while both types have the same width.
        static_assert(sizeof(char32_t) == sizeof(Py_UCS4));
        if (!PyUnicode_AsUCS4(o, reinterpret_cast<Py_UCS4*>(buf.data()), n + 1, 0)) throw PyErrSet{};
        // Leaves the extra slot out: "abc" fills a buffer of 4 and gives a span of 3.
        return std::span<const char32_t>(buf.data(), std::size_t(n));
    });
}

// Both texts of the edit-distance functions as code points; the buffers stay with the thread.
template <class F>
PyObject* code_point_pair(PyObject* args, PyObject* kw, const char* fname, F&& work) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"a", "b"}, 2, fname);
        // There are two buffers because both spans are in use at once. They keep their capacity
        // between calls, so repeated comparisons on a thread seldom allocate. `work` must not
        // store the spans, since the next call overwrites them.
        thread_local std::vector<char32_t> buf_a, buf_b;
        auto x = code_points_arg(a, 0, buf_a);
        auto y = code_points_arg(a, 1, buf_b);
        return work(x, y);
    });
}

// Counts code points, not bytes: "naïve" against "naive" is 1, although the UTF-8 forms differ by
// 2 byte edits.
PyObject* levenshtein(PyObject*, PyObject* args, PyObject* kw) {
    return code_point_pair(args, kw, "levenshtein", [](auto x, auto y) {
        return PyLong_FromUnsignedLongLong(eval::levenshtein_cps(x, y));
    });
}

// For "kitten" and "sitting" the distance is 3 and the longer length 7, so the result is about
// 0.571.
PyObject* levenshtein_ratio(PyObject*, PyObject* args, PyObject* kw) {
    return code_point_pair(args, kw, "levenshtein_ratio", [](auto x, auto y) {
        return py_float(double(eval::levenshtein_ratio_cps(x, y)));
    });
}

// "a b" and "b c" share one of three different words, which gives about 0.333.
PyObject* jaccard_similarity(PyObject*, PyObject* args, PyObject* kw) {
    return text_pair(args, kw, "jaccard_similarity", "a", "b", [](const std::string& x, const std::string& y) {
        return py_float(double(eval::jaccard_similarity(x, y)));
    });
}

PyObject* regex_match(PyObject*, PyObject* args, PyObject* kw) {
    return text_pair(args, kw, "regex_match", "text", "pattern", [](const std::string& x, const std::string& y) {
        auto m = eval::regex_match(x, y);
        // A pattern that does not compile raises ValueError, so False means a valid pattern that
        // was not found.
        if (!m) value_error(m.error().to_string());
        return py_bool(*m);
    });
}

// One body for both functions; the flag is a template argument, so the choice between them is made
// at compile time.
template <bool All>
PyObject* contains(PyObject* args, PyObject* kw, const char* fname) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"text", "needles"}, 2, fname);
        std::string text = convert_arg(a, 0, to_string);
        std::vector<std::string> needles = convert_arg(a, 1, to_string_sequence);
        return py_bool(All ? eval::contains_all(text, needles) : eval::contains_any(text, needles));
    });
}
PyObject* contains_all(PyObject*, PyObject* args, PyObject* kw) { return contains<true>(args, kw, "contains_all"); }
PyObject* contains_any(PyObject*, PyObject* args, PyObject* kw) { return contains<false>(args, kw, "contains_any"); }

PyObject* json_validity(PyObject*, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"text"}, 1, "json_validity");
        return py_bool(eval::json_validity(convert_arg(a, 0, to_string)));
    });
}

PyObject* luhn_valid(PyObject*, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"digits"}, 1, "luhn_valid");
        return py_bool(text::luhn_valid(convert_arg(a, 0, to_string)));
    });
}

// Both vectors are converted to 32-bit floats first, so digits beyond that precision do not take
// part in the comparison.
PyObject* embedding_cosine(PyObject*, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"a", "b"}, 2, "embedding_cosine");
        std::vector<float> x = convert_arg(a, 0, extract_f32_list);
        std::vector<float> y = convert_arg(a, 1, extract_f32_list);
        auto r = eval::embedding_cosine(x, y);
        if (!r) value_error(r.error().to_string());
        return py_float(double(*r));
    });
}

// Where trajectory_arg puts the names: the first kInline on the stack (left uninitialised, only the
// names written are read), the rest on the heap.
class NameBuffer {
public:
    // The written-out empty body is needed: string_view has a non-trivial default constructor, so
    // a defaulted constructor would be deleted because of the union. It also leaves the 32 slots
    // untouched.
    NameBuffer() {}
    void reserve(std::size_t n) {
        // Must be called with the full count before the first push_back, which does no bounds
        // check on the inline array. 32 names stay inline; 33 reserve heap space.
        if (n > kInline) heap_.reserve(n);
    }
    void push_back(std::string_view v) {
        // A non-zero capacity marks the heap as the place in use. push_back and view must apply
        // the same test, or names would be written to one place and read from the other.
        if (heap_.capacity() != 0) heap_.push_back(v);
        else inline_[size_] = v;
        ++size_;
    }
    // The span is valid until the buffer is changed or destroyed, and the names in it only as long
    // as the str objects they point into.
    std::span<const std::string_view> view() const {
        return heap_.capacity() != 0 ? std::span<const std::string_view>(heap_)
                                     : std::span<const std::string_view>(inline_, size_);
    }
    void clear() {
        // Clearing a vector keeps its capacity, so a buffer that has moved to the heap stays
        // there. That is consistent, because the place is chosen by capacity and not by size.
        heap_.clear();
        size_ = 0;
    }

private:
    static constexpr std::size_t kInline = 32;
    // Inside a union the array is not constructed, which saves setting up 32 views on each call.
    union {
        std::string_view inline_[kInline];
    };
    std::size_t size_ = 0;
    std::vector<std::string_view> heap_;
};

// The names of the usual trajectory list, a list of exact str, viewed in place: reading them runs no
// Python code. False at the first other item (`out` is then cleared).
bool plain_names(PyObject* list, NameBuffer& out) {
    // A list subclass is left to trajectory_arg, which reads the items from a copy.
    if (!PyList_CheckExact(list)) return false;
    const Py_ssize_t n = PyList_Size(list);
    out.reserve(std::size_t(n));
    for (Py_ssize_t k = 0; k < n; ++k) {
        PyObject* item = PyList_GetItem(list, k);
        // One dict or str subclass among the names is enough to give up, since handling it may
        // need steps that run Python code.
        if (!PyUnicode_CheckExact(item)) {
            out.clear();
            return false;
        }
        Py_ssize_t len = 0;
        // CPython keeps the UTF-8 form inside the str object, so the view lasts as long as the
        // item does, and here the caller's list holds it.
        const char* text = PyUnicode_AsUTF8AndSize(item, &len);
        // A str without a UTF-8 form, such as one with a lone surrogate, raises at once; trying
        // the slower path would not help.
        if (!text) throw PyErrSet{};
        out.push_back(std::string_view(text, std::size_t(len)));
    }
    return true;
}

// The tool names of any other trajectory list, viewed in place. The items are read from a copy held
// in `keep`, so that converting an input (which may run Python code that changes either list)
// cannot free a name under its view.
void trajectory_arg(PyObject* list, std::vector<Ref>& keep, NameBuffer& out) {
    // Appends to `out`, so the caller must pass it in cleared. `keep` has to outlive the views,
    // since the names may have no other owner once the caller's list changes.
    keep.push_back(items_list(list));
    list = keep.back().get();  // ours alone: nothing else can change it
    const Py_ssize_t n = PyList_Size(list);
    out.reserve(std::size_t(n));
    for (Py_ssize_t k = 0; k < n; ++k) {
        PyObject* item = PyList_GetItem(list, k);
        if (PyUnicode_Check(item)) {
            out.push_back(str_view(item));
        } else if (PyDict_Check(item)) {
            // An owned reference: the dict alone is no guarantee for the name once Python code
            // runs.
            Ref tool = dict_get(item, "tool");
            if (!tool) value_error("trajectory dict missing `tool` key");
            out.push_back(str_view(tool.get()));
            // This may move the Refs inside `keep`, but `list` and the views point at the Python
            // objects themselves and so stay valid.
            keep.push_back(std::move(tool));  // the dict may lose it while the input converts
            // The input is never compared, but it must be a value the conversion accepts.
            if (Ref input = dict_get(item, "input")) (void)py_to_json(input.get());
        } else {
            value_error("trajectory entries must be str or dict");
        }
    }
}

// Reads both name sequences without copying text, maps the policy name to its enum value and hands
// the views to the scorer. The lists are read before the policy is checked, so a bad entry is
// reported ahead of an unknown policy.
PyObject* evaluate_trajectory(PyObject*, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"actual", "expected", "policy"}, 2, "evaluate_trajectory");
        PyObject* actual_list = convert_arg(a, 0, list_arg);
        PyObject* expected_list = convert_arg(a, 1, list_arg);
        const std::string_view policy = a[2] ? convert_arg(a, 2, str_view) : std::string_view("subsequence");
        // Declared outside the block that fills it, so the objects behind the views live until the
        // score has been computed.
        std::vector<Ref> keep;
        NameBuffer actual, expected;
        // Views into both lists stay valid only while no Python code runs: when either list needs
        // more than its names read, both are read from copies.
        if (!plain_names(actual_list, actual) || !plain_names(expected_list, expected)) {
            // The first list may have been read in full before the second one failed. Without
            // clearing, trajectory_arg would append the same names again and they would count
            // twice.
            actual.clear();
            expected.clear();
            trajectory_arg(actual_list, keep, actual);
            trajectory_arg(expected_list, keep, expected);
        }
        // Left unset on purpose: each known name assigns it, and the last branch throws.
        eval::TrajectoryPolicy p;
        if (policy == "contains_all") p = eval::TrajectoryPolicy::ContainsAll;
        else if (policy == "exact_order") p = eval::TrajectoryPolicy::ExactOrder;
        else if (policy == "subsequence") p = eval::TrajectoryPolicy::Subsequence;
        else if (policy == "levenshtein") p = eval::TrajectoryPolicy::Levenshtein;
        else
            value_error("unknown policy `" + std::string(policy) +
                        "`; expected one of contains_all, exact_order, subsequence, levenshtein");
        // For actual search, read, write and expected search, write, the longest common
        // subsequence is 2 of 2 expected names, so "subsequence" gives 1.0, while "exact_order"
        // gives 0.0.
        return py_float(eval::evaluate_trajectory(actual.view(), expected.view(), p));
    });
}

// -------------------------------------------------------------------------------- PiiScrubber

struct PiiScrubberValue {
    // Held by value: the constructor sets it up completely, and the code here then only reads or
    // copies it.
    text::PiiScrubber scrubber;
};

PyObject* pii_scrubber_new(PyTypeObject* tp, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"extra_patterns", "only_custom", "validate_luhn"}, 0, "PiiScrubber");
        std::vector<std::pair<std::string, std::string>> extra;
        if (a.opt(0)) extra = convert_arg(a, 0, str_pairs);
        const bool only_custom = a[1] ? convert_arg(a, 1, to_bool) : false;
        const bool validate_luhn = a[2] ? convert_arg(a, 2, to_bool) : true;
        text::PiiScrubber s;
        // Has to come before the loop that adds the caller's patterns, or those would be removed
        // too. With only_custom and no extra patterns the scrubber ends up with no patterns.
        if (only_custom) s = std::move(s).clear_patterns();
        s.validate_luhn = validate_luhn;
        // Bound by reference so that `kind` can be moved out. `pattern` is not moved, because the
        // error message quotes it.
        for (auto& [kind, pattern] : extra) {
            auto re = text::compile_pii_pattern(pattern);
            // The first pattern that does not compile ends construction, so no scrubber with part
            // of its patterns reaches Python.
            if (!re) value_error("invalid regex `" + pattern + "`: " + re.error());
            s = std::move(s).with_pattern(std::move(kind), std::move(*re));
        }
        return create_class_object(PiiScrubberValue{std::move(s)}, tp);
    });
}

// Runs under the interpreter lock throughout; the result is turned into plain dicts, so nothing
// returned refers back to the scrubber.
PyObject* pii_scrub(PyObject* self, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Borrow<PiiScrubberValue> me(self, pii_scrubber_spec());
        Args a(args, kw, {"text"}, 1, "scrub");
        std::string input = convert_arg(a, 0, to_string);
        auto result = me->scrubber.scrub(input);
        Ref dict = Ref::check(PyDict_New());
        set_item(dict.get(), "scrubbed", from_string(result.text));
        Ref list = Ref::check(PyList_New(0));
        for (const auto& r : result.replacements) {
            Ref d = Ref::check(PyDict_New());
            set_item(d.get(), "kind", from_string(r.kind));
            set_item(d.get(), "original", from_string(r.original));
            set_item(d.get(), "redacted", from_string(r.redacted));
            // A byte offset, not a Python index: for a finding right after "é " it is 3, while the
            // str index would be 2.
            set_item(d.get(), "start", PyLong_FromSize_t(r.start));
            if (PyList_Append(list.get(), d.get()) != 0) rethrow_python();
        }
        // release gives the list to set_item, which drops that reference once the dict holds its
        // own.
        set_item(dict.get(), "replacements", list.release());
        return dict.release();
    });
}

PyMethodDef kPiiScrubberMethods[] = {
    {"scrub", fn(&pii_scrub), kKw,
     "scrub($self, text)\n--\n\n"
     "The text with every finding replaced by \"<KIND>\", and the replacements in text order:\n"
     "{\"scrubbed\": str, \"replacements\": [{\"kind\", \"original\", \"redacted\", \"start\"}]} (start in bytes)."},
    {nullptr, nullptr, 0, nullptr},
};

// ------------------------------------------------------------------------------------- judges

struct LlmJudgeValue {
    static constexpr bool holds_python = true;
    // Shared and const, so a method can take its own pointer and use the judge without the
    // interpreter lock.
    std::shared_ptr<const eval::LlmJudge> judge;
};
struct PairwiseValue {
    static constexpr bool holds_python = true;
    std::shared_ptr<const eval::PairwiseEvaluator> evaluator;
};

// Declared early because the methods check `self` against these specs, while the specs, defined at
// the end, need the method tables.
ClassSpec& llm_judge_spec();
ClassSpec& pairwise_spec();

// Returns a new reference; callers hand it to Python or wrap it in a Ref at once.
PyObject* judge_dict(const eval::JudgeScore& s) {
    Ref d = Ref::check(PyDict_New());
    set_item(d.get(), "score", py_float(double(s.score)));
    set_item(d.get(), "reasoning", from_string(s.reasoning));
    return d.release();
}

PyObject* llm_judge_new(PyTypeObject* tp, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"model", "criteria"}, 1, "LlmJudge");
        // Converted before the model is extracted, so a criteria of the wrong type is reported
        // ahead of an unsupported model.
        auto criteria = opt_criteria(a, 1);
        core::ChatModelPtr model = extract_chat_model(a[0]);
        return create_class_object(LlmJudgeValue{std::make_shared<const eval::LlmJudge>(model, std::move(criteria))},
                                   tp);
    });
}

PyObject* llm_judge_judge(PyObject* self, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Borrow<LlmJudgeValue> me(self, llm_judge_spec());
        Args a(args, kw, {"prediction", "reference"}, 2, "judge");
        std::string prediction = convert_arg(a, 0, to_string);
        std::string reference = convert_arg(a, 1, to_string);
        // A second owner, which keeps the judge alive while the lock is released.
        auto judge = me->judge;
        // The lock is released because the model call may take long; other Python threads can run
        // meanwhile.
        auto r = allow_threads([&] { return judge->judge(prediction, reference, {}); });
        if (!r) raise_core(r.error());
        return judge_dict(*r);
    });
}

PyObject* llm_judge_batch(PyObject* self, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Borrow<LlmJudgeValue> me(self, llm_judge_spec());
        Args a(args, kw, {"pairs"}, 1, "judge_batch");
        // The whole list is converted before the first model call, so a malformed last pair costs
        // no calls.
        auto pairs = convert_arg(a, 0, str_pairs);
        auto judge = me->judge;
        // One after another; the first failure ends the batch and discards what was gathered.
        auto r = allow_threads([&]() -> core::Result<std::vector<eval::JudgeScore>> {
            std::vector<eval::JudgeScore> out;
            for (const auto& [prediction, reference] : pairs) {
                auto s = judge->judge(prediction, reference, {});
                // Leaves the lambda with the error as a value; it becomes a Python exception
                // below, once the lock is held again.
                if (!s) return core::fail(std::move(s.error()));
                out.push_back(std::move(*s));
            }
            return out;
        });
        if (!r) raise_core(r.error());
        Ref list = Ref::check(PyList_New(0));
        for (const auto& s : *r) {
            // judge_dict throws when it fails, so `d` is not null here. PyList_Append adds its own
            // reference and `d` gives up the first.
            Ref d = Ref::steal(judge_dict(s));
            if (PyList_Append(list.get(), d.get()) != 0) rethrow_python();
        }
        return list.release();
    });
}

PyMethodDef kLlmJudgeMethods[] = {
    {"judge", fn(&llm_judge_judge), kKw,
     "judge($self, prediction, reference)\n--\n\n"
     "{\"score\": float in [0.0, 1.0], \"reasoning\": str}: how well the prediction matches the reference."},
    {"judge_batch", fn(&llm_judge_batch), kKw,
     "judge_batch($self, pairs)\n--\n\n"
     "Judges (prediction, reference) tuples one after another; the first failure raises and ends the batch."},
    {nullptr, nullptr, 0, nullptr},
};

// Same steps and same error order as for LlmJudge; the evaluator is likewise shared and const.
PyObject* pairwise_new(PyTypeObject* tp, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"model", "criteria"}, 1, "PairwiseEvaluator");
        auto criteria = opt_criteria(a, 1);
        core::ChatModelPtr model = extract_chat_model(a[0]);
        return create_class_object(
            PairwiseValue{std::make_shared<const eval::PairwiseEvaluator>(model, std::move(criteria))}, tp);
    });
}

PyObject* pairwise_compare(PyObject* self, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Borrow<PairwiseValue> me(self, pairwise_spec());
        Args a(args, kw, {"input", "left", "right", "randomize_order"}, 3, "compare");
        std::string input = convert_arg(a, 0, to_string);
        std::string left = convert_arg(a, 1, to_string);
        std::string right = convert_arg(a, 2, to_string);
        // Shuffling is on unless the caller passes False.
        const bool randomize = a[3] ? convert_arg(a, 3, to_bool) : true;
        auto ev = me->evaluator;
        auto r = allow_threads([&] { return ev->compare(input, left, right, randomize, {}); });
        if (!r) raise_core(r.error());
        Ref d = Ref::check(PyDict_New());
        // Tests Left and Right by name, so any further enum value would be reported as "tie".
        const char* winner = r->winner == eval::PairwiseWinner::Left    ? "left"
                             : r->winner == eval::PairwiseWinner::Right ? "right"
                                                                        : "tie";
        set_item(d.get(), "winner", from_string(winner));
        set_item(d.get(), "confidence", py_float(double(r->confidence)));
        set_item(d.get(), "reason", from_string(r->reason));
        return d.release();
    });
}

PyMethodDef kPairwiseMethods[] = {
    {"compare", fn(&pairwise_compare), kKw,
     "compare($self, input, left, right, randomize_order=True)\n--\n\n"
     "{\"winner\": \"left\" | \"right\" | \"tie\", \"confidence\": float, \"reason\": str}. With randomize_order the\n"
     "A/B labels are shuffled deterministically per (input, left, right); False always shows `left` as A."},
    {nullptr, nullptr, 0, nullptr},
};

// ---------------------------------------------------------------------------------- run_eval

eval::EvalCase case_from(PyObject* item, const char* not_dict, const char* no_input, bool with_metadata) {
    // Serves both run_eval and synthesize_eval_cases; the caller passes the two messages, so an
    // error speaks of a case or of a seed.
    if (!PyDict_Check(item)) value_error(not_dict);
    Ref input = dict_get(item, "input");
    if (!input) value_error(no_input);
    eval::EvalCase c;
    c.input = to_string(input.get());
    c.expected = opt_text(item, "expected");
    if (with_metadata) {
        // A missing or None metadata leaves the field as EvalCase sets it up. Seeds skip this
        // step, so whatever is stored under their "metadata" key is not even converted.
        Ref m = dict_get(item, "metadata");
        if (m && m.get() != Py_None) c.metadata = py_to_json(m.get());
    }
    return c;
}

// Chooses the scorer by name and reads just the keys that scorer needs, so stray keys go
// unnoticed. All scorers are built before the first case runs, which means a mistake here costs no
// target call.
eval::ScorerPtr scorer_from(PyObject* spec) {
    if (!PyDict_Check(spec)) value_error("each scorer must be a dict");
    Ref name_obj = dict_get(spec, "name");
    if (!name_obj) value_error("scorer missing `name`");
    const std::string name = to_string(name_obj.get());
    if (name == "exact_match") return std::make_shared<eval::ExactMatchScorer>();
    if (name == "jaccard") return std::make_shared<eval::JaccardScorer>();
    if (name == "levenshtein") return std::make_shared<eval::LevenshteinScorer>();
    if (name == "contains_all") {
        Ref required = dict_get(spec, "required");
        if (!required) value_error("contains_all scorer needs `required`");
        return std::make_shared<eval::ContainsAllScorer>(to_string_sequence(required.get()));
    }
    if (name == "regex") {
        Ref pattern = dict_get(spec, "pattern");
        if (!pattern) value_error("regex scorer needs `pattern`");
        return std::make_shared<eval::RegexScorer>(to_string(pattern.get()));
    }
    if (name == "llm_judge") {
        Ref model_obj = dict_get(spec, "model");
        if (!model_obj) value_error("llm_judge scorer needs `model`");
        auto criteria = opt_text(spec, "criteria");
        // Lets two judges with different criteria report under separate names in one run.
        auto scorer_name = opt_text(spec, "scorer_name");
        core::ChatModelPtr model = extract_chat_model(model_obj.get());
        auto judge = std::make_shared<const eval::LlmJudge>(std::move(model), std::move(criteria));
        return std::make_shared<eval::LlmJudgeScorer>(scorer_name ? *scorer_name : std::string("llm_judge"),
                                                      std::move(judge));
    }
    value_error("unknown scorer `" + name +
                "` (valid: exact_match, jaccard, levenshtein, contains_all, regex, llm_judge)");
}

// The Python str objects a report can hand back as they are, one per case: the case's input and
// expected texts and the target's answer. The report's texts equal them whenever the object is an
// exact str, so reusing it spares decoding the text again.
struct CaseObjects {
    // Index i means case i in all three. Inputs and expected texts are gathered while the cases
    // are converted; outputs grow by one with each target call.
    std::vector<Ref> inputs, expected, outputs;  // null where there is nothing to reuse
};

// Accepts a null Ref, which dict_get gives for a missing key. A str subclass is dropped too,
// because the report promises what json.loads would give, and that is a plain str.
Ref exact_str(Ref o) { return o && PyUnicode_CheckExact(o.get()) ? std::move(o) : Ref(); }

// The target's answer for one input, called with the interpreter lock taken for the call only.
// `answer` keeps the answer object when it is an exact str.
core::Result<std::string> call_target(PyObject* target, const std::string& input, Ref* answer) {
    // Tested before the lock is taken: after an interrupt the remaining cases fail here without
    // running more of the caller's code.
    if (run_interrupted()) return core::fail(core::Error::other("target threw: interrupted"));
    std::string message;
    try {
        // Inside the outer try, because taking the lock can itself fail while the interpreter
        // shuts down. The Refs below are declared after it and are therefore released before the
        // lock is.
        WithGil gil;
        Ref arg = Ref::steal(PyUnicode_FromStringAndSize(input.data(), Py_ssize_t(input.size())));
        // The summary also removes the pending exception, which must not stay behind when the lock
        // is given back to the harness.
        if (!arg) return core::fail(core::Error::other("target threw: " + python_error_summary()));
        Ref result = Ref::steal(PyObject_CallFunctionObjArgs(target, arg.get(), nullptr));
        if (!result) return core::fail(core::Error::other("target threw: " + python_error_summary()));
        try {
            std::string text = to_string(result.get());
            // Takes a reference while the lock is held. The copy in `text` is what the scorers
            // see; the object itself is kept for the report.
            if (answer) *answer = exact_str(Ref::borrow(result.get()));
            return text;
        } catch (const PyErrSet&) {
            // No return here: control goes on to the coroutine check, and the failure is returned
            // at the end of the function.
            message = "target return type: " + python_error_summary();
        }
        // A coroutine is never awaited here: close it so it does not warn when released.
        if (PyObject_HasAttrString(result.get(), "cr_frame")) {
            // An `async def` target lands here, since calling it gives a coroutine and not a str.
            // An error from close is dropped, so the case keeps the message about the return type.
            Ref closed = Ref::steal(PyObject_CallMethod(result.get(), "close", nullptr));
            if (!closed) PyErr_Clear();
        }
    } catch (const Fault& e) {  // the interpreter is shutting down
        message = "target threw: " + e.text;
    }
    // Reached only with a message set: the paths that succeed, or whose call raised, have already
    // returned.
    return core::fail(core::Error::other(message));
}

// The report as the Python objects json.loads gives for its JSON text, built without the text.
class ReportBuilder {
public:
    // Stores a bare pointer and a reference, so the json module and the CaseObjects must outlive
    // the builder. run_eval uses it as a temporary within one statement.
    ReportBuilder(PyObject* json_module, const CaseObjects& objects) : json_(json_module), objects_(objects) {}

    PyObject* build(const eval::EvalReport& report) {
        // Made at full length and filled by index, so report position and list position agree.
        // case_dict is called before the slot is set, and if it throws, the Ref frees the partly
        // filled list.
        Ref per_case = Ref::check(PyList_New(Py_ssize_t(report.per_case.size())));
        for (std::size_t i = 0; i < report.per_case.size(); ++i)
            if (PyList_SetItem(per_case.get(), Py_ssize_t(i), case_dict(i, report.per_case[i])) != 0) rethrow_python();
        Ref aggregate = Ref::check(PyDict_New());
        put(aggregate.get(), "n_cases", Ref::check(PyLong_FromUnsignedLongLong(report.aggregate.n_cases)));
        put(aggregate.get(), "n_errors", Ref::check(PyLong_FromUnsignedLongLong(report.aggregate.n_errors)));
        Ref means = Ref::check(PyDict_New());
        // A mean that is not finite appears as None, because number treats it that way.
        for (const auto& [name, mean] : report.aggregate.means) put(means.get(), name, number(mean));
        put(aggregate.get(), "means", std::move(means));
        Ref dict = Ref::check(PyDict_New());
        put(dict.get(), "per_case", std::move(per_case));
        put(dict.get(), "aggregate", std::move(aggregate));
        return dict.release();
    }

private:
    // Insertion order is the key order Python sees. "expected" and "output" are present even
    // without a value, as None, while "error" appears only for a case that has one.
    PyObject* case_dict(std::size_t i, const eval::CaseResult& c) {
        Ref d = Ref::check(PyDict_New());
        put(d.get(), key_input_, reused(objects_.inputs, i, c.input));
        put(d.get(), key_expected_, c.expected ? reused(objects_.expected, i, *c.expected) : none());
        put(d.get(), key_output_, c.output ? reused(objects_.outputs, i, *c.output) : none());
        Ref scores = Ref::check(PyDict_New());
        // Goes through the name_key cache, so a thousand cases with three scorers need three key
        // objects and not three thousand.
        for (const auto& [name, entry] : c.scores) put(scores.get(), name_key(name), value(entry));
        put(d.get(), key_scores_, std::move(scores));
        if (c.error) put(d.get(), key_error_, text(*c.error));
        put(d.get(), key_metadata_, value(c.metadata));
        return d.release();
    }

    // The caller's own str when there is one for this case (its text is `s`), else `s` made anew.
    Ref reused(const std::vector<Ref>& objects, std::size_t i, std::string_view s) {
        // Falls back to a new str when the list is shorter than the case index or holds null
        // there, as after a failed target call.
        if (i < objects.size() && objects[i]) return Ref::borrow(objects[i].get());
        return text(s);
    }

    // A str as the writer's text reads back: well-formed UTF-8 directly, anything else through the text.
    Ref text(std::string_view s) {
        if (PyObject* o = PyUnicode_DecodeUTF8(s.data(), Py_ssize_t(s.size()), "strict")) return Ref::steal(o);
        // The failed decode left an exception pending, which has to go before further Python calls
        // are made.
        PyErr_Clear();
        std::string quoted;
        core::append_json_string(quoted, s);
        return Ref::check(json_loads(json_, std::move(quoted)));
    }

    // Scorer names repeat on every case: one str each.
    PyObject* name_key(const std::string& name) {
        // A linear search, suited to the few scorers of a run. The pointer returned is borrowed
        // from `names_`; growing the vector moves the Refs but not the str objects.
        for (auto& [n, k] : names_)
            if (n == name) return k.get();
        names_.emplace_back(name, text(name));
        return names_.back().second.get();
    }

    static Ref none() { return Ref::borrow(Py_None); }

    // A float as the writer's text reads back: the same double (shortest round-trip digits); null when not finite.
    static Ref number(double v) { return std::isfinite(v) ? Ref::check(PyFloat_FromDouble(v)) : none(); }

    // A score entry ({"explanation": str | null, "score": float | null}) directly; any other value through its text.
    Ref value(const nlohmann::json& v) {
        if (v.is_null()) return none();
        // The shortcut demands exactly these two keys and kinds. An integer score fails the float
        // test and takes the text route, which keeps it an int: 1 stays 1, while 1.0 comes back as
        // a float.
        if (v.is_object() && v.size() == 2) {
            auto e = v.find("explanation");
            auto s = v.find("score");
            if (e != v.end() && s != v.end() && (e->is_null() || e->is_string()) &&
                (s->is_null() || s->is_number_float())) {
                Ref d = Ref::check(PyDict_New());
                // Goes in before "score", the sorted order in which nlohmann's default object type
                // keeps its keys.
                put(d.get(), key_explanation_, e->is_null() ? none() : text(e->get_ref<const std::string&>()));
                put(d.get(), key_score_, s->is_null() ? none() : number(s->get<double>()));
                return d;
            }
        }
        std::string out;
        core::json_dump_to(out, v);
        return Ref::check(json_loads(json_, std::move(out)));
    }

    // Interned and made once per builder, so the dicts of all cases share the same key objects.
    static Ref key(const char* k) { return Ref::check(PyUnicode_InternFromString(k)); }
    // PyDict_SetItem adds its own references, so `v` can be dropped on return and `key` still
    // belongs to the caller.
    static void put(PyObject* dict, PyObject* key, Ref v) {
        if (PyDict_SetItem(dict, key, v.get()) != 0) rethrow_python();
    }
    static void put(PyObject* dict, const Ref& key, Ref v) { put(dict, key.get(), std::move(v)); }
    // Chosen for std::string names, whose length is known, so a name containing a zero character
    // is kept whole. String literals take the const char* overload below.
    static void put(PyObject* dict, std::string_view key, Ref v) {
        Ref k = Ref::steal(PyUnicode_FromStringAndSize(key.data(), Py_ssize_t(key.size())));
        if (!k) rethrow_python();
        put(dict, k.get(), std::move(v));
    }
    static void put(PyObject* dict, const char* key, Ref v) {
        if (PyDict_SetItemString(dict, key, v.get()) != 0) rethrow_python();
    }

    PyObject* json_;
    const CaseObjects& objects_;
    std::vector<std::pair<std::string, Ref>> names_;
    const Ref key_input_ = key("input"), key_expected_ = key("expected"), key_output_ = key("output"),
              key_scores_ = key("scores"), key_error_ = key("error"), key_metadata_ = key("metadata"),
              key_explanation_ = key("explanation"), key_score_ = key("score");
};

// Converts cases and scorers up front, runs the harness without the interpreter lock, then builds
// the report with the lock held again. A bad case or scorer raises; a failing target shows up
// inside the report.
PyObject* run_eval(PyObject*, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"cases", "target", "scorers", "max_parallel"}, 3, "run_eval");
        PyObject* cases_list = convert_arg(a, 0, list_arg);
        PyObject* scorer_list = convert_arg(a, 2, list_arg);
        const std::uint64_t max_parallel = a[3] ? convert_arg(a, 3, to_u64) : 4;
        std::vector<eval::EvalCase> cases;
        CaseObjects objects;
        for_each_item(cases_list, [&](PyObject* item) {
            cases.push_back(case_from(item, "each case must be a dict", "case missing `input`", true));
            // Added in the same step as the case itself, null entries included, so the index stays
            // the same in `cases`, `inputs` and `expected`.
            objects.inputs.push_back(exact_str(dict_get(item, "input")));
            objects.expected.push_back(exact_str(dict_get(item, "expected")));
        });
        std::vector<eval::ScorerPtr> scorers;
        for_each_item(scorer_list, [&](PyObject* item) { scorers.push_back(scorer_from(item)); });
        // Not tested for being callable: with a target of 5 each case records the TypeError raised
        // by the call.
        Ref target = Ref::borrow(a[1]);
        // The lambda captures this bare pointer and not a Ref, so copying or destroying the lambda
        // without the lock changes no reference count. `target` keeps the object alive.
        PyObject* t = target.get();
        // The harness calls the target once per case, in case order, on this thread.
        objects.outputs.reserve(cases.size());
        eval::EvalReport report = allow_threads([&] {
            return eval::eval_harness_run(
                cases,
                [t, &objects](const std::string& input) {
                    // Filled under the lock inside call_target. Out here it is just moved, and it
                    // stays null when the call failed, so the entry is still pushed and later
                    // indexes do not shift.
                    Ref answer;
                    auto r = call_target(t, input, &answer);
                    objects.outputs.push_back(std::move(answer));
                    return r;
                },
                scorers, max_parallel);
        });
        Ref json_module = Ref::check(PyImport_ImportModule("json"));
        // `objects` and `json_module` are both still in scope, as the builder requires.
        return ReportBuilder(json_module.get(), objects).build(report);
    });
}

PyObject* synthesize_eval_cases(PyObject*, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"seeds", "model", "target_count", "criteria"}, 3, "synthesize_eval_cases");
        PyObject* seed_list = convert_arg(a, 0, list_arg);
        const std::uint64_t target_count = convert_arg(a, 2, to_u64);
        auto criteria = opt_criteria(a, 3);
        std::vector<eval::EvalCase> seeds;
        for_each_item(seed_list, [&](PyObject* item) {
            // The false skips metadata, which the generated cases do not carry either.
            seeds.push_back(case_from(item, "each seed must be a dict", "seed missing `input`", false));
        });
        // Extracted after the seeds, count and criteria, so mistakes in those are reported first.
        core::ChatModelPtr model = extract_chat_model(a[1]);
        auto r = allow_threads([&] { return eval::synthesize_eval_cases(seeds, model, target_count, criteria, {}); });
        if (!r) raise_core(r.error());
        Ref list = Ref::check(PyList_New(0));
        for (const auto& c : *r) {
            Ref d = Ref::check(PyDict_New());
            set_item(d.get(), "input", from_string(c.input));
            // Left out when absent and not set to None. case_from reads both the same way, so the
            // dicts returned can be passed to run_eval as cases.
            if (c.expected) set_item(d.get(), "expected", from_string(*c.expected));
            if (PyList_Append(list.get(), d.get()) != 0) rethrow_python();
        }
        return list.release();
    });
}

// Unlike the class method tables above, this array has no null end row, so it cannot be handed to
// CPython as a method table as it stands.
PyMethodDef kDefs[] = {
    {"exact_match", fn(&exact_match), kKw,
     "exact_match(actual, expected)\n--\n\n"
     "True when both texts, trimmed of white space, are equal with ASCII letters compared case-blind."},
    {"exact_match_strict", fn(&exact_match_strict), kKw,
     "exact_match_strict(actual, expected)\n--\n\nTrue when both texts are equal byte for byte."},
    {"levenshtein", fn(&levenshtein), kKw,
     "levenshtein(a, b)\n--\n\nThe edit distance between the two texts, counted in characters."},
    {"levenshtein_ratio", fn(&levenshtein_ratio), kKw,
     "levenshtein_ratio(a, b)\n--\n\n"
     "1 - distance / longer length, in 32-bit floating point; 1.0 when both texts are empty."},
    {"jaccard_similarity", fn(&jaccard_similarity), kKw,
     "jaccard_similarity(a, b)\n--\n\n"
     "Overlap of the sets of lower-cased white-space-separated words; 1.0 when both are empty."},
    {"regex_match", fn(&regex_match), kKw,
     "regex_match(text, pattern)\n--\n\nWhether the pattern, compiled on every call, matches anywhere in the text."},
    {"json_validity", fn(&json_validity), kKw,
     "json_validity(text)\n--\n\nTrue when the whole text is exactly one JSON value, white space around it allowed."},
    {"embedding_cosine", fn(&embedding_cosine), kKw,
     "embedding_cosine(a, b)\n--\n\nThe cosine of two vectors of equal length, in 32-bit floating point; 0.0 when "
     "either is zero."},
    {"contains_all", fn(&contains_all), kKw,
     "contains_all(text, needles)\n--\n\nTrue when every needle occurs in the text (case-sensitive)."},
    {"contains_any", fn(&contains_any), kKw,
     "contains_any(text, needles)\n--\n\nTrue when at least one needle occurs in the text (case-sensitive)."},
    {"luhn_valid", fn(&luhn_valid), kKw,
     "luhn_valid(digits)\n--\n\n"
     "The standard credit-card validity filter: the digits of the text (spaces, dashes and other characters\n"
     "ignored) must number 13 to 19 and pass the Luhn mod-10 check."},
    {"run_eval", fn(&run_eval), kKw,
     "run_eval(cases, target, scorers, max_parallel=4)\n--\n\n"
     "Runs `target(input)` on every case dict ({\"input\", \"expected\"?, \"metadata\"?}), scores each output and\n"
     "returns {\"per_case\": [...], \"aggregate\": {\"n_cases\", \"n_errors\", \"means\"}}. Scorers:\n"
     "{\"name\": \"exact_match\"}, {\"name\": \"jaccard\"}, {\"name\": \"levenshtein\"},\n"
     "{\"name\": \"contains_all\", \"required\": [\"foo\", \"bar\"]}, {\"name\": \"regex\", \"pattern\": r\"\\d+\"}.\n"
     "A target exception is recorded as that case's error without aborting the run; `max_parallel` bounds the\n"
     "cases in flight."},
    {"evaluate_trajectory", fn(&evaluate_trajectory), kKw,
     "evaluate_trajectory(actual, expected, policy=\"subsequence\")\n--\n\n"
     "Scores an agent's tool-call sequence (tool names, or dicts with \"tool\" and \"input\") against the expected\n"
     "one: \"contains_all\", the fraction of expected tools present; \"exact_order\", 1.0 only for identical\n"
     "sequences; \"subsequence\", the longest common subsequence over the expected length; \"levenshtein\", 1 -\n"
     "edit distance / longer length over the names joined by U+001F."},
    {"synthesize_eval_cases", fn(&synthesize_eval_cases), kKw,
     "synthesize_eval_cases(seeds, model, target_count, criteria=None)\n--\n\n"
     "Asks `model` for up to `target_count` new cases shaped like the seeds. Fewer may come back: cases with\n"
     "empty inputs or repeating a seed are dropped; the seeds themselves are not part of the result."},
};

CORVANE_REGISTER_FUNCTIONS("evaluators", kDefs);

// Made on first use and shared from then on. The null in place of an attribute table means the
// class adds no properties.
ClassSpec& llm_judge_spec() {
    static ClassSpec spec = make_class<LlmJudgeValue>("LlmJudge", "corvane.evaluators", kLlmJudgeMethods, nullptr,
                                                      {{Py_tp_new, reinterpret_cast<void*>(&llm_judge_new)}});
    return spec;
}

ClassSpec& pairwise_spec() {
    static ClassSpec spec = make_class<PairwiseValue>("PairwiseEvaluator", "corvane.evaluators", kPairwiseMethods,
                                                      nullptr, {{Py_tp_new, reinterpret_cast<void*>(&pairwise_new)}});
    return spec;
}

CORVANE_REGISTER_CLASS(llm_judge_spec());
CORVANE_REGISTER_CLASS(pairwise_spec());

}  // namespace

// Defined outside the unnamed namespace, unlike the two judge specs, so that other source files
// can refer to it.
ClassSpec& pii_scrubber_spec() {
    static ClassSpec spec = make_class<PiiScrubberValue>("PiiScrubber", "corvane.evaluators", kPiiScrubberMethods,
                                                         nullptr, {{Py_tp_new, reinterpret_cast<void*>(&pii_scrubber_new)}});
    return spec;
}

// Copies the scrubber, so the result needs neither the Python object nor the interpreter lock
// afterwards and can be kept as long as its holder likes. An object of another class is refused by
// the borrow.
std::shared_ptr<const text::PiiScrubber> copy_pii_scrubber(PyObject* o) {
    Borrow<PiiScrubberValue> me(o, pii_scrubber_spec());
    return std::make_shared<const text::PiiScrubber>(me->scrubber);
}

namespace {
CORVANE_REGISTER_CLASS(pii_scrubber_spec());
}  // namespace

}  // namespace corvane::py
