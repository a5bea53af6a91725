/*
 * Exercises prompt building from chat templates to few-shot prompts and the selectors that pick
 * their examples. Formatting a chat template gives a value whose placeholder slots are still open;
 * they are filled next, and the value is then turned into messages. The similarity selector embeds
 * its pool on first use and keeps the vectors, so the fake provider counts its calls to show when
 * it is asked. Error texts are mostly compared in full because they carry the index or template
 * line a user needs.
 */
#include <atomic>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "prompts/example_selector.hpp"
#include "prompts/prompt_template.hpp"

using namespace corvane::core;
using namespace corvane::prompts;
using nlohmann::json;

namespace {

std::string text_of(const Message& m) { return message_text(m); }

// Builds a template from role and text pairs. The words "placeholder" and "optional" add slots
// named by the text. Anything else must be a role that role_from_text knows, since its result is
// dereferenced without a check.
ChatPromptTemplate chat(std::initializer_list<std::pair<std::string, std::string>> rows) {
    ChatPromptTemplate t;
    for (const auto& [role, text] : rows) {
        if (role == "placeholder") t.push_placeholder(text, false);
        else if (role == "optional") t.push_placeholder(text, true);
        else t.push_message(*role_from_text(role), text);
    }
    return t;
}

// Embeds a text as (count of 'a', count of 'b', length); counts calls.
class FakeEmbeddings final : public Embeddings {
public:
    // Atomic because the concurrency test calls one instance from eight threads.
    std::atomic<int> document_calls{0}, query_calls{0};
    int drop = 0;  // vectors left out of embed_documents' answer
    std::string_view name() const override { return "fake"; }
    std::size_t dimensions() const override { return 3; }
    // The third component is 1 for any non-empty text, so such a text never becomes a zero vector.
    // For example "aab" gives {2, 1, 1}.
    static Vector vec(std::string_view t) {
        return {static_cast<float>(std::count(t.begin(), t.end(), 'a')), static_cast<float>(std::count(t.begin(), t.end(), 'b')),
                static_cast<float>(t.empty() ? 0 : 1)};
    }
    Result<Vector> embed_query(std::string_view text, const corvane::rt::CancelToken&) override {
        // Counted before the special texts are handled, so a query that fails still shows up in
        // the count.
        ++query_calls;
        if (text == "zero") return Vector{0, 0, 0};
        if (text == "fail") return fail(Error::provider("boom"));
        return vec(text);
    }
    Result<std::vector<Vector>> embed_documents(std::span<const std::string> texts, const corvane::rt::CancelToken&) override {
        ++document_calls;
        std::vector<Vector> out;
        for (const auto& t : texts) out.push_back(vec(t));
        // Returns too few vectors without reporting an error, as a misbehaving provider might.
        for (int i = 0; i < drop && !out.empty(); ++i) out.pop_back();
        return out;
    }
};

}  // namespace

TEST(ChatPrompt, FormatsMessagesAndKeepsSlotsOpen) {
    auto t = chat({{"system", "You are {{ persona }}."}, {"placeholder", "history"}, {"user", "{{ q }}\n"}});
    t.partials["persona"] = json("a pirate");
    t.partials["q"] = json("partial question");
    // persona comes from the partials alone, while q is in both places and the call's value must
    // win.
    auto value = t.format({{"q", "call wins"}});
    ASSERT_TRUE(value);
    // Filling consumes the value and returns a new one, hence the move. The messages land at the
    // slot's position and keep their own roles, even a system message in mid-conversation.
    auto filled = std::move(*value).with_placeholder("history", {Message::user("earlier"), Message::system("note")});
    ASSERT_TRUE(filled);
    auto messages = filled->to_messages();
    ASSERT_TRUE(messages);
    // One system message, two from the history slot and the final user message.
    ASSERT_EQ(messages->size(), 4u);
    EXPECT_EQ(text_of((*messages)[0]), "You are a pirate.");
    EXPECT_EQ((*messages)[1], Message::user("earlier"));
    EXPECT_EQ((*messages)[3].role, Role::User);
    EXPECT_EQ(text_of((*messages)[3]), "call wins");  // call variable over partial; final newline dropped
    // Non-object vars are ignored: only partials are visible.
    auto only_partials = t.format(json::array({1}));
    ASSERT_TRUE(only_partials);
}

TEST(ChatPrompt, RenderFailureIsTemplateError) {
    auto t = chat({{"user", "fine"}, {"user", "line\n{{ nope }}"}});
    auto r = t.format(json::object());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Error::Kind::Template);
    // The line number counts within the failing message's own template, so 2 means the second line
    // of the second message.
    EXPECT_EQ(r.error().to_string(), "template error: undefined value: 'nope' is undefined (in <string>:2)");
    // Testing an undefined name with "is defined" is allowed; it is printing one that fails.
    EXPECT_TRUE(chat({{"user", "{% if nope is defined %}{{ nope }}{% endif %}"}}).format(json::object()));
    // A message renders to exactly one text part, also when empty.
    auto empty = chat({{"assistant", ""}}).format(json::object());
    ASSERT_TRUE(empty);
    auto msgs = empty->to_messages();
    ASSERT_EQ(msgs->at(0).content.size(), 1u);
}

TEST(ChatPrompt, PlaceholderFillingRules) {
    // The same name appears twice on purpose: one call has to fill both slots, and the name list
    // must keep order and repeats.
    auto t = chat({{"placeholder", "history"}, {"user", "q"}, {"placeholder", "history"}, {"optional", "extra"}});
    EXPECT_EQ(t.placeholder_names(), (std::vector<std::string>{"history", "history", "extra"}));
    auto v = t.format(json::object());
    ASSERT_TRUE(v);
    // An open required slot is reported only when the messages are asked for, because format
    // itself leaves slots open.
    auto unfilled = v->to_messages();
    ASSERT_FALSE(unfilled);
    EXPECT_EQ(unfilled.error().to_string(), "other: ChatPromptTemplate required placeholder `history` was never filled");
    auto filled = std::move(*v).with_placeholder("history", {Message::user("h")});
    ASSERT_TRUE(filled);
    auto msgs = filled->to_messages();
    ASSERT_TRUE(msgs);  // the optional slot contributes nothing
    // The history message appears twice, on either side of the user message.
    EXPECT_EQ(msgs->size(), 3u);
    // A copy is used because filling consumes its object and the original is needed again below.
    PromptValue copy = *filled;
    auto again = std::move(copy).with_placeholder("history", {});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().to_string(), "other: ChatPromptTemplate placeholder `history` not found (or already filled)");
    auto removed = std::move(*filled).with_placeholder("extra", {});
    ASSERT_TRUE(removed);
    // Filling replaces a slot with its messages. There were four entries, and history put one
    // message in place of each of its two slots. The empty list then removes the optional slot,
    // leaving three.
    EXPECT_EQ(removed->slots.size(), 3u);
}

TEST(ChatPrompt, StoredFormRoundTripsIncludingToolRole) {
    auto t = chat({{"tool", "result {{ x }}"}, {"optional", "notes"}, {"system", "é \"q\""}});
    t.partials["x"] = json(1.5);
    // The stored text is compared exactly: two-space indentation, sorted keys, and non-ASCII
    // letters written as they are. A change here would alter saved prompts.
    EXPECT_EQ(*t.to_json(),
              "{\n  \"messages\": [\n    {\n      \"role\": \"tool\",\n      \"template\": \"result {{ x }}\"\n    },\n"
              "    {\n      \"name\": \"notes\",\n      \"optional\": true,\n      \"role\": \"placeholder\"\n    },\n"
              "    {\n      \"role\": \"system\",\n      \"template\": \"é \\\"q\\\"\"\n    }\n  ],\n"
              "  \"partials\": {\n    \"x\": 1.5\n  }\n}");
    auto back = ChatPromptTemplate::from_json(*t.to_json());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, t);
    // Empty partials are left out of the stored form altogether.
    EXPECT_EQ(*chat({}).to_json(), "{\n  \"messages\": []\n}");
}

TEST(ChatPrompt, ReadingTheStoredFormReportsTheFirstBadEntry) {
    // Indexes count from zero, so five good entries put the bad one at messages[5]. For a
    // placeholder entry the name is what is required, and having a template does not make up for
    // it.
    struct Case {
        json value;
        const char* error;
    } cases[] = {
        {json::parse(R"({"messages": {}})"), "ChatPromptTemplate: missing `messages` array"},
        {json::parse(R"({"prompt": []})"), "ChatPromptTemplate: missing `messages` array"},
        {json::array(), "ChatPromptTemplate: missing `messages` array"},
        {json::parse(R"({"messages": [{"role":"user","template":"a"},{"role":"user","template":"a"},{"role":"user","template":"a"},
                       {"role":"user","template":"a"},{"role":"user","template":"a"},"oops"]})"),
         "messages[5]: missing `role`"},
        {json::parse(R"({"messages": [{"role": 3}]})"), "messages[0]: missing `role`"},
        {json::parse(R"({"messages": [{"role": "placeholder", "template": "x"}]})"), "messages[0]: placeholder needs `name`"},
        {json::parse(R"({"messages": [{"role": "Human"}]})"), "messages[0]: unknown role `Human` (valid: system, user, assistant, placeholder)"},
        {json::parse(R"({"messages": [{"role": "user", "name": "x"}]})"), "messages[0]: missing `template`"},
    };
    for (const auto& c : cases) {
        auto r = ChatPromptTemplate::from_value(c.value);
        ASSERT_FALSE(r) << c.value.dump();
        EXPECT_EQ(r.error().to_string(), std::string("other: ") + c.error);
    }
    // Wrong types in optional fields are ignored instead of rejected: the string "true" does not
    // make the slot optional, an array of partials counts as none, and the unknown key is skipped.
    auto lenient = ChatPromptTemplate::from_value(json::parse(
        R"({"messages": [{"role": "placeholder", "name": "h", "optional": "true"}], "partials": [1], "extra": 1})"));
    ASSERT_TRUE(lenient);
    EXPECT_FALSE(std::get<PlaceholderPart>(lenient->parts[0]).optional);
    EXPECT_TRUE(lenient->partials.empty());
    auto bad = ChatPromptTemplate::from_json("{\"messages\": [}");
    ASSERT_FALSE(bad);
    // Only the prefix is compared, since the rest of the message comes from the JSON reader.
    EXPECT_TRUE(bad.error().to_string().starts_with("other: ChatPromptTemplate::from_json: ")) << bad.error().to_string();
}

TEST(ChatPrompt, ConcatAndExtendMergePartsAndPartials) {
    auto a = chat({{"system", "a"}});
    a.partials["x"] = json(1);
    a.partials["y"] = json(1);
    auto b = chat({{"placeholder", "h"}});
    b.partials["y"] = json(2);
    // When both sides define a partial, the second wins, so y becomes 2. The inputs are left as
    // they were, whereas extend changes its own object to reach the same result.
    auto c = ChatPromptTemplate::concat(a, b);
    EXPECT_EQ(c.parts.size(), 2u);
    EXPECT_EQ(c.partials.at("y").get(), json(2));
    EXPECT_EQ(a.parts.size(), 1u);
    auto d = a;
    d.extend(b);
    EXPECT_EQ(d, c);
}

TEST(FewShot, RendersPrefixExamplesAndInput) {
    FewShotChatPromptTemplate fs;
    // The optional slot in the example prompt stays unfilled and adds no message to any example.
    fs.example_prompt = chat({{"user", "{{ input }}"}, {"assistant", "{{ output }}"}, {"optional", "ignored"}});
    fs.input_prompt = chat({{"user", "{{ question }}"}});
    // The prefix is copied literally; its braces are not treated as a template.
    fs.system_prefix = "Translate {{ raw }}";
    fs = std::move(fs).with_examples({json{{"input", "hi"}, {"output", "salut"}}, json{{"input", "yes"}, {"output", "oui"}}});
    auto r = fs.format({{"question", "no"}, {"output", "not for examples"}});
    ASSERT_TRUE(r);
    // One prefix, two messages for each of the two examples, and one input message make six.
    ASSERT_EQ(r->size(), 6u);
    EXPECT_EQ(text_of((*r)[0]), "Translate {{ raw }}");
    EXPECT_EQ(text_of((*r)[4]), "oui");
    EXPECT_EQ(text_of((*r)[5]), "no");

    fs.examples.push_back(json{{"input", "missing output"}});
    // The call also passes output, but an example sees only its own fields, so this must still
    // fail. The example number in the error counts from zero.
    auto bad = fs.format({{"question", "q"}, {"output", "x"}});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().to_string(),
              "other: few-shot: rendering example 2 failed: template error: undefined value: 'output' is undefined (in <string>:1)");

    FewShotChatPromptTemplate slots;
    // Few-shot formatting returns finished messages, which leaves the caller no step in which to
    // fill a slot, so a required one is an error.
    slots.input_prompt = chat({{"placeholder", "history"}});
    auto slot_err = slots.format(json::object());
    ASSERT_FALSE(slot_err);
    EXPECT_EQ(slot_err.error().to_string(),
              "other: few-shot: input_prompt declared a placeholder slot — not supported (placeholders fall through unfilled): "
              "other: ChatPromptTemplate required placeholder `history` was never filled");
    FewShotChatPromptTemplate empty_prefix;
    // A prefix that is set but empty still produces a system message.
    empty_prefix.system_prefix = "";
    auto only = empty_prefix.format(json::object());
    ASSERT_EQ(only->size(), 1u);
    EXPECT_EQ(only->at(0).role, Role::System);
}

TEST(LengthSelector, WalksThePoolUntilTheBudgetIsSpent) {
    LengthBasedExampleSelector sel;
    std::vector<std::string> seen;
    // The callback writes to the local vector by reference, so the vector has to outlive each use
    // of this counter.
    sel.counter = std::make_shared<const LengthBasedExampleSelector::Counter>([&](std::string_view t) {
        seen.emplace_back(t);
        return static_cast<std::uint64_t>(t.size());
    });
    sel.fields = {"input", "output"};
    sel.pool = {json{{"input", "aaa"}}, json{{"input", "bbbbb"}}, json{{"input", "c"}}};
    // The costs are 3, 5 and 1. The first two add up to exactly 8, and reaching the budget is
    // allowed; the third would make 9.
    EXPECT_EQ(sel.select_with_budget(8).size(), 2u);
    seen.clear();
    // Here 3 fits but 3 + 5 = 8 exceeds 7, and the walk stops there. Two counted texts show that
    // the third entry was not even measured.
    EXPECT_EQ(sel.select_with_budget(7).size(), 1u);  // the third would fit but is never reached
    EXPECT_EQ(seen.size(), 2u);
    sel.pool = {json{{"input", ""}}};
    // An entry that costs nothing fits a budget of zero.
    EXPECT_EQ(sel.select_with_budget(0).size(), 1u);
    seen.clear();
    // Values that are not strings are skipped, so the 7 adds nothing. The texts that remain are
    // joined by one space, which makes "a b" cost 3, and an example without usable fields is
    // counted as an empty string.
    EXPECT_EQ(sel.example_cost(json{{"input", "a"}, {"output", 7}}), 1u);
    EXPECT_EQ(sel.example_cost(json{{"output", "b"}}), 1u);
    EXPECT_EQ(sel.example_cost(json{{"input", "a"}, {"output", "b"}}), 3u);
    EXPECT_EQ(sel.example_cost(json::array({"x"})), 0u);
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "a b", ""}));
    // Each example now costs 2^63. Two of them would wrap to 0 and seem to fit, but a saturated
    // sum is 2^64 - 1, one more than the budget.
    sel.counter = std::make_shared<const LengthBasedExampleSelector::Counter>([](std::string_view) { return ~std::uint64_t(0) / 2 + 1; });
    sel.pool = {json{{"input", "x"}}, json{{"input", "y"}}};
    EXPECT_EQ(sel.select_with_budget(~std::uint64_t(0) - 1).size(), 1u);  // the sum saturates instead of wrapping
}

TEST(SimilaritySelector, RanksByCosineAndCachesThePool) {
    auto emb = std::make_shared<FakeEmbeddings>();
    std::vector<JsonValue> pool = {json{{"input", "bbb"}, {"id", 0}}, json{{"input", "aab"}, {"id", 1}},
                                   json{{"input", "aaa"}, {"id", 2}}, json{{"input", "aaa"}, {"id", 3}}};
    SemanticSimilarityExampleSelector sel(pool, "input", emb);
    corvane::rt::CancelToken token;
    // The query is {4, 0, 1}. Both "aaa" entries score about 0.997, "aab" about 0.891 and "bbb"
    // about 0.077. Asking for 10 returns just the four that exist.
    auto top = sel.select("aaaa", 10, token);
    ASSERT_TRUE(top);
    std::vector<int> ids;
    for (const auto& e : *top) ids.push_back(e->at("id").get<int>());
    EXPECT_EQ(ids, (std::vector<int>{2, 3, 1, 0}));  // ties keep pool order
    // A zero vector has no direction, so no entry can rank above another and pool order decides.
    auto zero = sel.select("zero", 2, token);
    ASSERT_TRUE(zero);
    EXPECT_EQ(zero->at(0)->at("id"), 0);
    EXPECT_EQ(zero->at(1)->at("id"), 1);
    // Two selections so far but one embedding of the pool: the vectors were reused.
    EXPECT_EQ(emb->document_calls.load(), 1);
    EXPECT_FALSE(sel.select("fail", 1, token));
    EXPECT_TRUE(sel.select("x", 0, token)->empty());
    // Three queries were embedded, including the failed one. Asking for zero examples returns
    // before the provider is called.
    EXPECT_EQ(emb->query_calls.load(), 3);
    // Only the shared leading components are compared. With the trailing 5 counted, the result
    // would be about 0.196 instead of 1.
    EXPECT_FLOAT_EQ(cosine_prefix({1, 0}, {1, 0, 5}), 1.0f);
    EXPECT_EQ(cosine_prefix({}, {1}), 0.0f);
}

TEST(SimilaritySelector, FailedWarmupsLeaveTheCacheEmpty) {
    auto emb = std::make_shared<FakeEmbeddings>();
    emb->drop = 1;
    SemanticSimilarityExampleSelector sel({json{{"input", "a"}}, json{{"input", "b"}}}, "input", emb);
    corvane::rt::CancelToken token;
    auto r = sel.select("a", 1, token);
    ASSERT_FALSE(r);
    // The counts must agree because vectors are matched to pool entries by position; a short
    // answer could pair an entry with the wrong vector.
    EXPECT_EQ(r.error().to_string(), "other: embeddings provider returned 1 vectors for 2 pool entries");
    emb->drop = 0;
    EXPECT_TRUE(sel.select("a", 1, token));
    // The second call proves that the failed warmup was not cached and that the next selection
    // tried again.
    EXPECT_EQ(emb->document_calls.load(), 2);

    SemanticSimilarityExampleSelector missing({json{{"input", "a"}}, json{{"other", 1}}}, "input", emb);
    auto m = missing.warmup(token);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().to_string(), "invalid input: example 1 missing field `input` (key_field for selector)");
    SemanticSimilarityExampleSelector not_str({json{{"input", 5}}}, "input", emb);
    EXPECT_EQ(not_str.warmup(token).error().to_string(), "invalid input: example 0 field `input` is not a string");
    SemanticSimilarityExampleSelector empty({}, "input", emb);
    EXPECT_TRUE(empty.warmup(token));
    // An empty pool still becomes warm, so readiness cannot be judged by whether any vectors are
    // stored.
    EXPECT_TRUE(empty.warm());
}

TEST(SimilaritySelector, ConcurrentSelectionsShareOneSelector) {
    auto emb = std::make_shared<FakeEmbeddings>();
    std::vector<JsonValue> pool;
    for (int i = 0; i < 50; ++i) pool.push_back(json{{"input", std::string(static_cast<std::size_t>(i % 7), 'a') + "b"}});
    auto sel = std::make_shared<SemanticSimilarityExampleSelector>(pool, "input", emb);
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int i = 0; i < 8; ++i) {
        // Capturing by reference is valid because the threads are joined before these locals go
        // away. Successes go into an atomic counter that is checked after the join.
        threads.emplace_back([&] {
            corvane::rt::CancelToken token;
            for (int k = 0; k < 50; ++k)
                if (auto r = sel->select("aab", 3, token); r && r->size() == 3) ++ok;
        });
    }
    for (auto& t : threads) t.join();
    // Eight threads with 50 selections each.
    EXPECT_EQ(ok.load(), 400);
    // Threads that start together may each embed the pool before the cache is filled, so up to one
    // call per thread is accepted. More would mean that a thread embedded it again.
    EXPECT_LE(emb->document_calls.load(), 8);
}
