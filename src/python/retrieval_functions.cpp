// corvane.retrieval functions: retrieve_concurrent, rerank_concurrent, evaluate_retrieval,
// evaluate_generation, mmr_select, embedding_redundant_filter and long_context_reorder.
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "python/chat_model.hpp"
#include "python/convert.hpp"
#include "python/documents.hpp"
#include "python/retrieval_shared.hpp"
#include "python/runtime.hpp"
#include "retrieval/evaluation.hpp"
#include "retrieval/similarity.hpp"

namespace corvane::py {

// Exposes batch retrieval and reranking, evaluation, and document selection as Python functions.
// Each one binds its arguments, copies the Python input into C++ values, calls its counterpart in
// the retrieval namespace and builds plain dicts and lists from the result. The batch and
// evaluation calls run inside allow_threads, so their input must be fully converted beforehand;
// the three selection functions work on vectors and documents in memory and keep the interpreter
// lock. Batch calls can report a failure per entry, whereas an evaluation that fails raises
// RuntimeError for the whole call. The dict readers at the top turn an absent key into a
// ValueError with a fixed text.
Ref dict_item(PyObject* dict, const char* key, const char* missing_text) {
    Ref v = dict_get(dict, key);
    if (!v) value_error(missing_text);
    return v;
}

// The local Ref holds the value until its text has been copied into the returned string.
std::string dict_str_item(PyObject* dict, const char* key, const char* missing_text) {
    Ref v = dict_item(dict, key, missing_text);
    return to_string(v.get());
}

namespace {

// Used where a function promises a real list: a tuple is refused here, although extract_vectors
// and to_string_sequence serve arguments with looser rules.
void require_list(PyObject* o) {
    if (!PyList_Check(o)) raise_mismatch(o, "PyList");
}

// Lists of documents, or {"error": text}; with `fail_fast` the first failure in input order raises.
PyObject* slots_to_py(std::vector<core::Result<retrieval::DocList>> slots, bool fail_fast) {
    // Checked before any output is built, and only after all slots are in, so the flag changes how
    // failures are reported and not how much work is done. With slots good, error A, error B, the
    // call raises A.
    if (fail_fast) {
        for (const auto& s : slots)
            if (!s) runtime_error(s.error().to_string());
    }
    // Starts empty and grows by appending, so the list never holds an unfilled slot if a
    // conversion throws halfway.
    Ref out = Ref::check(PyList_New(0));
    for (auto& s : slots) {
        Ref item;
        if (s) {
            item = Ref::check(documents_to_py(std::move(*s)));
        } else {
            // A failed slot still takes its place in the list, so the result at index i belongs to
            // input i.
            item = Ref::check(PyDict_New());
            Ref text = Ref::check(from_string(s.error().to_string()));
            if (PyDict_SetItemString(item.get(), "error", text.get()) < 0) throw PyErrSet{};
        }
        // PyList_Append adds its own reference, and the one in item is dropped at the end of the
        // round.
        if (PyList_Append(out.get(), item.get()) < 0) throw PyErrSet{};
    }
    return out.release();
}

PyObject* retrieve_concurrent(PyObject*, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"retriever", "queries", "k", "max_concurrency", "fail_fast"}, 2, "retrieve_concurrent");
        // Queries and options are converted before the retriever's class is checked, so with
        // several wrong arguments the retriever is the last to be reported.
        std::vector<std::string> queries = convert_arg(a, 1, to_string_sequence);
        const std::uint64_t k = a[2] ? convert_arg(a, 2, to_u64) : 10;
        const std::uint64_t max_c = a[3] ? convert_arg(a, 3, to_u64) : 8;
        const bool fail_fast = a[4] ? convert_arg(a, 4, to_bool) : false;
        retrieval::RetrieverPtr r = retriever_from_py(a[0]);
        // A retriever may hold Python embedders or models. If this thread kept the interpreter
        // lock while waiting, a worker calling one of them could never get it.
        auto slots = allow_threads(
            [&] { return retrieval::retrieve_concurrent(r, std::move(queries), std::size_t(k), std::size_t(max_c)); });
        // Runs with the lock held again, since it creates Python objects.
        return slots_to_py(std::move(slots), fail_fast);
    });
}

PyObject* rerank_concurrent(PyObject*, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"reranker", "pairs", "top_k", "max_concurrency", "fail_fast"}, 2, "rerank_concurrent");
        // Only the outer type is checked here; the shape of each pair is checked in the loop
        // below.
        convert_arg(a, 1, [](PyObject* o) { require_list(o); });
        const std::uint64_t top_k = a[2] ? convert_arg(a, 2, to_u64) : 10;
        const std::uint64_t max_c = a[3] ? convert_arg(a, 3, to_u64) : 8;
        const bool fail_fast = a[4] ? convert_arg(a, 4, to_bool) : false;
        // The true admits EnsembleReranker, which is why the fixed text names it as well.
        auto reranker = reranker_from_py(
            a[0], true, "reranker must be CohereReranker, VoyageReranker, JinaReranker, or EnsembleReranker");
        std::vector<std::pair<std::string, retrieval::DocList>> pairs;
        for_each_item(a[1], [&](PyObject* p) {
            std::string query;
            Ref candidates;
            // A pair is a tuple or a dict; a two-item list such as [query, docs] ends in the
            // ValueError below.
            if (PyTuple_Check(p)) {
                if (PyTuple_Size(p) != 2) value_error("tuple pair must be (query, candidates)");
                query = to_string(PyTuple_GetItem(p, 0));
                // PyTuple_GetItem only lends its reference, hence Ref::borrow; dict_item hands
                // back a Ref already, so both branches leave candidates in the same state.
                candidates = Ref::borrow(PyTuple_GetItem(p, 1));
            } else if (PyDict_Check(p)) {
                query = dict_str_item(p, "query", "missing 'query'");
                candidates = dict_item(p, "candidates", "missing 'candidates'");
            } else {
                value_error("each pair must be a dict {query, candidates} or a tuple");
            }
            // Raises ValueError, not a type mismatch, because the wrong object sits inside a pair
            // and is not an argument itself.
            if (!PyList_Check(candidates.get())) value_error("'candidates' must be a list of doc dicts");
            // Each pair is copied out completely, so nothing in pairs points back into Python when
            // the lock is released.
            pairs.emplace_back(std::move(query), documents_from_py(candidates.get()));
        });
        auto slots = allow_threads([&] {
            return retrieval::rerank_concurrent(reranker, std::move(pairs), std::size_t(top_k), std::size_t(max_c));
        });
        return slots_to_py(std::move(slots), fail_fast);
    });
}

// Accepts fewer classes than retriever_from_py: only the two in the table. Both store a
// RetrieverValue, but each row must name its own spec twice, once for the instance test and once
// for the borrow that reads the handle.
retrieval::RetrieverPtr eval_retriever(PyObject* o) {
    return check_classes<retrieval::RetrieverPtr>(
        o,
        {{&vector_retriever_spec,
          &take_member<RetrieverValue, retrieval::RetrieverPtr, &RetrieverValue::retriever, vector_retriever_spec>},
         {&reranking_retriever_spec,
          &take_member<RetrieverValue, retrieval::RetrieverPtr, &RetrieverValue::retriever, reranking_retriever_spec>}},
        "retriever must be VectorRetriever or RerankingRetriever");
}

// Takes over the reference passed in. A null from a failed constructor is caught by the check, so
// callers can nest the constructor call directly. The dict adds its own reference, and the local
// one is then dropped; passing a borrowed reference would release it once too often.
void dict_set(PyObject* d, const char* key, PyObject* value_new_ref) {
    Ref v = Ref::check(value_new_ref);
    if (PyDict_SetItemString(d, key, v.get()) < 0) throw PyErrSet{};
}

PyObject* evaluate_retrieval(PyObject*, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"retriever", "dataset", "k", "max_concurrency"}, 2, "evaluate_retrieval");
        convert_arg(a, 1, [](PyObject* o) { require_list(o); });
        const std::uint64_t k = a[2] ? convert_arg(a, 2, to_u64) : 10;
        const std::uint64_t max_c = a[3] ? convert_arg(a, 3, to_u64) : 8;
        // Comes before the dataset loop, so an unsupported retriever is refused before any entry
        // is read.
        auto r = eval_retriever(a[0]);
        std::vector<retrieval::EvalCase> cases;
        for_each_item(a[1], [&](PyObject* item) {
            if (!PyDict_Check(item)) value_error("each dataset entry must be a dict");
            std::string query = dict_str_item(item, "query", "missing 'query'");
            Ref rel = dict_item(item, "relevant_ids", "missing 'relevant_ids'");
            // The order of the dataset is the order of the cases; rel keeps the id sequence alive
            // while its strings are copied.
            cases.push_back({std::move(query), to_string_sequence(rel.get())});
        });
        // The cases are moved in and must not be read afterwards; the output below takes its query
        // texts from the report.
        auto report = allow_threads(
            [&] { return retrieval::evaluate_retrieval(r, std::move(cases), std::size_t(k), std::size_t(max_c)); });
        // There is no partial result: an error from the evaluation discards the whole report.
        if (!report) runtime_error(report.error().to_string());
        Ref out = Ref::check(PyDict_New());
        dict_set(out.get(), "k", PyLong_FromUnsignedLongLong(report->k));
        dict_set(out.get(), "n_queries", PyLong_FromUnsignedLongLong(report->n_queries));
        dict_set(out.get(), "recall_macro", PyFloat_FromDouble(report->recall_macro));
        dict_set(out.get(), "mrr_macro", PyFloat_FromDouble(report->mrr_macro));
        dict_set(out.get(), "ndcg_macro", PyFloat_FromDouble(report->ndcg_macro));
        Ref per = Ref::check(PyList_New(0));
        for (const auto& q : report->per_query) {
            Ref d = Ref::check(PyDict_New());
            dict_set(d.get(), "query", from_string(q.query));
            dict_set(d.get(), "recall", PyFloat_FromDouble(q.recall));
            // The key is "mrr", but for a single query the value is its reciprocal rank, and the
            // mean over queries is the separate "mrr_macro". By the usual definition, a first
            // relevant hit in fourth place gives 0.25.
            dict_set(d.get(), "mrr", PyFloat_FromDouble(q.reciprocal_rank));
            dict_set(d.get(), "ndcg", PyFloat_FromDouble(q.ndcg));
            Ref ids = Ref::check(PyList_New(0));
            for (const auto& id : q.returned_ids) {
                Ref s = Ref::check(from_string(id));
                if (PyList_Append(ids.get(), s.get()) < 0) throw PyErrSet{};
            }
            // Set directly and not through dict_set, because ids still owns its reference and
            // dict_set would release it a second time. The per_query list below is stored the same
            // way.
            if (PyDict_SetItemString(d.get(), "returned_ids", ids.get()) < 0) throw PyErrSet{};
            if (PyList_Append(per.get(), d.get()) < 0) throw PyErrSet{};
        }
        if (PyDict_SetItemString(out.get(), "per_query", per.get()) < 0) throw PyErrSet{};
        return out.release();
    });
}

// Both branches give a new reference, as dict_set expects. A missing score becomes None, so
// callers can tell it from a real score of 0.0.
PyObject* optional_float(const std::optional<double>& v) {
    if (!v) Py_RETURN_NONE;
    return PyFloat_FromDouble(*v);
}

PyObject* evaluate_generation(PyObject*, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"judge", "cases", "max_concurrency", "skip_correctness"}, 2, "evaluate_generation");
        convert_arg(a, 1, [](PyObject* o) { require_list(o); });
        const std::uint64_t max_c = a[2] ? convert_arg(a, 2, to_u64) : 8;
        const bool skip_correctness = a[3] ? convert_arg(a, 3, to_bool) : false;
        // The judge is resolved before the cases are read, so an unusable one is reported first.
        core::ChatModelPtr judge = extract_chat_model(a[0]);
        std::vector<retrieval::GenerationCase> cases;
        for_each_item(a[1], [&](PyObject* d) {
            if (!PyDict_Check(d)) value_error("each case must be a dict");
            // A fresh case for each dict, so an optional field cannot carry over from the one
            // before.
            retrieval::GenerationCase c;
            c.query = dict_str_item(d, "query", "missing 'query'");
            c.answer = dict_str_item(d, "answer", "missing 'answer'");
            // The temporary Ref from dict_item lives until the end of the whole statement, so the
            // sequence stays alive while its strings are copied.
            c.contexts = to_string_sequence(dict_item(d, "contexts", "missing 'contexts'").get());
            // The only optional key: when it is absent the field keeps its initial state and no
            // error is raised, unlike the three keys above.
            if (Ref ref = dict_get(d, "reference_answer")) c.reference_answer = to_string(ref.get());
            cases.push_back(std::move(c));
        });
        // Judge and cases are both moved in and are not used again. Other Python threads can run
        // during the model calls.
        auto report = allow_threads([&] {
            return retrieval::evaluate_generation(std::move(judge), std::move(cases), std::size_t(max_c),
                                                  skip_correctness);
        });
        if (!report) runtime_error(report.error().to_string());
        Ref out = Ref::check(PyDict_New());
        dict_set(out.get(), "n_cases", PyLong_FromUnsignedLongLong(report->n_cases));
        dict_set(out.get(), "faithfulness_macro", PyFloat_FromDouble(report->faithfulness_macro));
        dict_set(out.get(), "answer_relevance_macro", PyFloat_FromDouble(report->answer_relevance_macro));
        // None when the report has no overall correctness score; the per-case value below follows
        // the same rule.
        dict_set(out.get(), "correctness_macro", optional_float(report->correctness_macro));
        Ref per = Ref::check(PyList_New(0));
        for (const auto& r : report->per_case) {
            Ref d = Ref::check(PyDict_New());
            dict_set(d.get(), "query", from_string(r.query));
            dict_set(d.get(), "faithfulness", PyFloat_FromDouble(r.faithfulness));
            dict_set(d.get(), "answer_relevance", PyFloat_FromDouble(r.answer_relevance));
            dict_set(d.get(), "correctness", optional_float(r.correctness));
            if (PyList_Append(per.get(), d.get()) < 0) throw PyErrSet{};
        }
        if (PyDict_SetItemString(out.get(), "per_case", per.get()) < 0) throw PyErrSet{};
        return out.release();
    });
}

// A sequence of sequences of numbers (a str refused at either level).
std::vector<core::Vector> extract_vectors(PyObject* o) {
    // Must come before the sequence test, because a str is itself a sequence and would pass it.
    if (PyUnicode_Check(o)) raise_str_refusal();
    // Any sequence will do at the outer level, so a tuple of vectors is accepted where
    // require_list would refuse it.
    if (!PySequence_Check(o)) raise_mismatch(o, "Sequence");
    std::vector<core::Vector> out;
    // The first callback receives the length and reserves room; the second converts one vector at
    // a time, keeping input order, which callers rely on to pair vectors with documents.
    for_each_item(o, [&](std::size_t n) { out.reserve(n); },
                  [&](PyObject* item) { out.push_back(extract_f32_list(item)); });
    return out;
}

PyObject* mmr_select(PyObject*, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"query_embedding", "candidates", "candidate_embeddings", "k", "lambda_mult"}, 4,
               "mmr_select");
        std::vector<float> query = convert_arg(a, 0, extract_f32_list);
        // The candidates are only checked as a list here and converted after the other arguments,
        // so a wrong k or lambda_mult is reported before any document is read.
        convert_arg(a, 1, [](PyObject* o) { require_list(o); });
        std::vector<core::Vector> embeddings = convert_arg(a, 2, extract_vectors);
        const std::uint64_t k = convert_arg(a, 3, to_u64);
        // Read as a double and narrowed to float, the type the selection works with. The default
        // equals the 0.5 shown in the signature text.
        const float lambda = a[4] ? float(convert_arg(a, 4, to_double)) : 0.5f;
        std::vector<core::Document> docs = documents_from_py(a[1]);
        // Document i belongs to embedding i, so the counts must agree: three candidates with two
        // embeddings raise ValueError before the selection starts.
        if (docs.size() != embeddings.size()) value_error("candidates and candidate_embeddings must be same length");
        return documents_to_py(retrieval::mmr_select(query, docs, embeddings, std::size_t(k), lambda));
    });
}

PyObject* embedding_redundant_filter(PyObject*, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"candidates", "embeddings", "threshold"}, 2, "embedding_redundant_filter");
        convert_arg(a, 0, [](PyObject* o) { require_list(o); });
        std::vector<core::Vector> embeddings = convert_arg(a, 1, extract_vectors);
        // The default is the float nearest to 0.95, the same value an explicit 0.95 is narrowed
        // to, so leaving the argument out changes nothing.
        const float threshold = a[2] ? float(convert_arg(a, 2, to_double)) : 0.95f;
        std::vector<core::Document> docs = documents_from_py(a[0]);
        // The two lists are matched by index, as in mmr_select. Two empty lists pass the test.
        if (docs.size() != embeddings.size()) value_error("candidates and embeddings must be same length");
        return documents_to_py(retrieval::embedding_redundant_filter(docs, embeddings, threshold));
    });
}

PyObject* long_context_reorder(PyObject*, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw, {"docs"}, 1, "long_context_reorder");
        convert_arg(a, 0, [](PyObject* o) { require_list(o); });
        // Only the documents and their order are handed over; with no query or score argument, the
        // caller must supply them best first.
        return documents_to_py(retrieval::long_context_reorder(documents_from_py(a[0])));
    });
}

// CPython function objects keep a pointer to their definition, so these live at namespace scope
// for the whole run. The defaults in each signature text are repeated by hand from the function
// bodies, here 10, 8 and False, and must be changed together with them.
PyMethodDef kRetrieveConcurrentDef{
    "retrieve_concurrent", fn(&retrieve_concurrent), kKw,
    "retrieve_concurrent(retriever, queries, k=10, max_concurrency=8, fail_fast=False)\n--\n\n"
    "Run one retriever over many queries at once, at most `max_concurrency` calls in flight. One\n"
    "entry per query, in order: a list of document dicts, or {\"error\": text}; with `fail_fast`\n"
    "the first failure in input order raises RuntimeError once every query has run."};
// Documents both accepted forms of a pair, matching the tuple and dict branches of
// rerank_concurrent.
PyMethodDef kRerankConcurrentDef{
    "rerank_concurrent", fn(&rerank_concurrent), kKw,
    "rerank_concurrent(reranker, pairs, top_k=10, max_concurrency=8, fail_fast=False)\n--\n\n"
    "Run one reranker over many {\"query\", \"candidates\"} dicts or (query, candidates) tuples at\n"
    "once; results as for `retrieve_concurrent`."};
// The keys listed in this text are spelled out again in evaluate_retrieval, so renaming one means
// editing both places.
PyMethodDef kEvaluateDef{
    "evaluate_retrieval", fn(&evaluate_retrieval), kKw,
    "evaluate_retrieval(retriever, dataset, k=10, max_concurrency=8)\n--\n\n"
    "Evaluate a retriever against a labeled dataset of (query, relevant_ids).\n"
    "Returns {\"k\", \"n_queries\", \"recall_macro\", \"mrr_macro\", \"ndcg_macro\", \"per_query\"}, where\n"
    "each per-query dict has \"query\", \"recall\", \"mrr\", \"ndcg\" and \"returned_ids\".\n"
    "A dataset entry: {\"query\": str, \"relevant_ids\": [str, ...]}."};
PyMethodDef kEvaluateGenerationDef{
    "evaluate_generation", fn(&evaluate_generation), kKw,
    "evaluate_generation(judge, cases, max_concurrency=8, skip_correctness=False)\n--\n\n"
    "Grade the answers of a retrieval-augmented pipeline with a judge model, on three criteria:\n"
    "faithfulness (every claim of the answer is supported by the contexts), answer relevance (the\n"
    "answer addresses the query) and correctness (it conveys the same information as the reference\n"
    "answer; only for cases that have one, and not with `skip_correctness`).\n"
    "Returns macro-averaged scores plus per-case breakdowns: {\"n_cases\", \"faithfulness_macro\",\n"
    "\"answer_relevance_macro\", \"correctness_macro\", \"per_case\"}. Each case costs two or three\n"
    "model calls, so a cheap judge model is recommended.\n"
    "A case: {\"query\": str, \"answer\": str, \"contexts\": [str, ...], \"reference_answer\": str (optional)}."};
// The signature shows k without a default because the binding requires its first four arguments.
PyMethodDef kMmrDef{"mmr_select", fn(&mmr_select), kKw,
                    "mmr_select(query_embedding, candidates, candidate_embeddings, k, lambda_mult=0.5)\n--\n\n"
                    "Pick `k` candidates that are relevant to the query and diverse among themselves."};
PyMethodDef kRedundantDef{"embedding_redundant_filter", fn(&embedding_redundant_filter), kKw,
                          "embedding_redundant_filter(candidates, embeddings, threshold=0.95)\n--\n\n"
                          "Drop candidates whose cosine to an earlier kept one is at or above `threshold`."};
PyMethodDef kReorderDef{"long_context_reorder", fn(&long_context_reorder), kKw,
                        "long_context_reorder(docs)\n--\n\n"
                        "Put the best documents (given best first) at both ends and the weakest in the middle."};

// Each definition above has one registration here, under the module name it belongs to; a new
// function needs both.
CORVANE_REGISTER_FUNCTION("retrieval", kRetrieveConcurrentDef);
CORVANE_REGISTER_FUNCTION("retrieval", kRerankConcurrentDef);
CORVANE_REGISTER_FUNCTION("retrieval", kEvaluateDef);
CORVANE_REGISTER_FUNCTION("retrieval", kEvaluateGenerationDef);
CORVANE_REGISTER_FUNCTION("retrieval", kMmrDef);
CORVANE_REGISTER_FUNCTION("retrieval", kRedundantDef);
CORVANE_REGISTER_FUNCTION("retrieval", kReorderDef);

}  // namespace
}  // namespace corvane::py
