/*
 * Asks a chat model for new evaluation cases modelled on given seeds and filters what comes back.
 * synthesize_eval_cases drives the path: it builds the prompt from the seeds and criteria, sends
 * it with the schema through a structured model, parses the reply with read_synth_batch and then
 * drops unusable cases. The nested readers share one JsonReader and advance it in turn, so each
 * must consume exactly its own value. The first read error abandons the whole batch.
 */
#include "eval/synth.hpp"

#include <fmt/format.h>

#include "core/json_read.hpp"
#include "core/json_write.hpp"
#include "core/keyed_hash.hpp"
#include "core/white_space.hpp"
#include "eval/json_fields.hpp"
#include "parsers/structured.hpp"
#include "template/pystr.hpp"

namespace corvane::eval {
namespace {

using core::JsonReader;
using nlohmann::json;

// The last two demands are also enforced on the reply, in the loop of synthesize_eval_cases.
constexpr std::string_view kSystem =
    "You expand a small set of evaluation seed cases into more cases. The expansion must preserve the seeds' "
    "shape (input format, kind of expected answer, difficulty) while introducing variety. Return ONLY the JSON "
    "object specified by the schema. Do not duplicate any seed. Do not produce empty inputs.";

// Key for comparing inputs: "  Hello " and "hello" give the same one. The lookup in
// synthesize_eval_cases builds its key from the same two steps inline, so a change here must be
// made there too.
std::string seen_key(std::string_view input) { return tmpl::py_lower(core::trim_white_space(input)); }

core::JsonResult<std::optional<std::string>> read_expected(JsonReader& rd) {
    return rd.read_opt_string();
}

core::JsonResult<SynthCase> read_case(JsonReader& rd) {
    SynthCase out;
    // Positional form: element 0 is the input and element 1 the expected answer, as in ["2+2",
    // "4"].
    if (rd.peek() == JsonReader::Kind::Array) {
        auto r = read_leading_elements(rd, "struct SynthCase", 2, [&](std::size_t i) -> core::JsonResult<void> {
            if (i == 0) return read_into(out.input, rd.read_string());
            return read_into(out.expected, read_expected(rd));
        });
        if (!r) return std::unexpected(r.error());
        return out;
    }
    // The flags record which keys were met. They let read_field_once notice a repeated key and let
    // the check below tell a missing input from an empty one, which is accepted here and dropped
    // later.
    bool have_input = false, have_expected = false;
    auto r = read_object_fields(rd, "struct SynthCase", [&](std::string_view key) -> core::JsonResult<bool> {
        if (key == "input") return read_field_once(rd, "input", have_input, out.input, [&] { return rd.read_string(); });
        if (key == "expected")
            return read_field_once(rd, "expected", have_expected, out.expected, [&] { return read_expected(rd); });
        return false;
    });
    if (!r) return std::unexpected(r.error());
    if (!have_input) return std::unexpected(rd.error("missing field `input`"));
    return out;
}

core::JsonResult<std::vector<SynthCase>> read_cases(JsonReader& rd) {
    std::vector<SynthCase> out;
    if (auto r = rd.begin_array("a sequence"); !r) return std::unexpected(r.error());
    while (true) {
        auto more = rd.next_element();
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        auto c = read_case(rd);
        if (!c) return std::unexpected(c.error());
        out.push_back(std::move(*c));
    }
    return out;
}

}  // namespace

// Accepts {"cases": [...]} or the positional form [[...]], whose single element is the list of
// cases. An object without `cases` and an empty outer array both give an empty batch, not an
// error; a value of another kind is a type error.
core::JsonResult<std::vector<SynthCase>> read_synth_batch(std::string_view text) {
    JsonReader rd(text);
    std::vector<SynthCase> out;
    const auto kind = rd.peek();
    if (kind == JsonReader::Kind::Object) {
        bool have_cases = false;
        auto r = read_object_fields(rd, "struct SynthBatch", [&](std::string_view key) -> core::JsonResult<bool> {
            if (key == "cases") return read_field_once(rd, "cases", have_cases, out, [&] { return read_cases(rd); });
            return false;
        });
        if (!r) return std::unexpected(r.error());
    } else if (kind == JsonReader::Kind::Array) {
        if (auto r = rd.begin_array("struct SynthBatch"); !r) return std::unexpected(r.error());
        auto more = rd.next_element();
        if (!more) return std::unexpected(more.error());
        if (*more) {
            if (auto c = read_into(out, read_cases(rd)); !c) return std::unexpected(c.error());
            // The outer array stands for a one-field struct, so a second element is refused.
            // Asking for it also moves the reader past the closing bracket when there is none.
            auto again = rd.next_element();
            if (!again) return std::unexpected(again.error());
            if (*again) return std::unexpected(rd.error("trailing elements, expected struct SynthBatch with 1 element"));
        }
    } else {
        return std::unexpected(rd.invalid_type("struct SynthBatch"));
    }
    if (auto f = rd.finish(); !f) return std::unexpected(f.error());
    return out;
}

// Laid out by hand with two-space steps; strings go through append_json_string so that quotes and
// line breaks in a seed stay valid JSON. An absent expected answer leaves its key out instead of
// writing null.
std::string synth_seeds_json(const std::vector<EvalCase>& seeds) {
    if (seeds.empty()) return "[]";
    std::string out = "[\n";
    for (std::size_t i = 0; i < seeds.size(); ++i) {
        out += "  {\n    \"input\": ";
        core::append_json_string(out, seeds[i].input);
        if (seeds[i].expected) {
            out += ",\n    \"expected\": ";
            core::append_json_string(out, *seeds[i].expected);
        }
        out += "\n  }";
        // Every seed but the last is followed by a comma, as JSON allows no trailing one.
        if (i + 1 < seeds.size()) out += ',';
        out += '\n';
    }
    out += ']';
    return out;
}

std::string synth_user_text(const std::vector<EvalCase>& seeds, std::uint64_t target_count,
                            const std::optional<std::string>& criteria) {
    std::string block;
    // Criteria that are absent or only white space add no heading; others are inserted untrimmed.
    if (criteria && !core::trim_white_space(*criteria).empty())
        block = "Constraints / criteria:\n" + *criteria + "\n\n";
    // Seeds and criteria enter as arguments, so braces inside them are not read as format fields.
    // The doubled braces in the format text come out as single ones.
    return fmt::format(
        "{}Seeds (do NOT duplicate any of these in your output):\n{}\n\nGenerate {} new cases following the same "
        "shape. Output JSON object {{\"cases\": [...]}} with at most {} items.",
        block, synth_seeds_json(seeds), target_count, target_count);
}

const json& synth_schema() {
    // Built once on first use and shared afterwards, so the returned reference stays valid between
    // calls. A braced list of pairs that start with a string becomes a JSON object; json::array
    // marks the lists that must be arrays. minLength rules out "" but not " ", which the later
    // blank check catches.
    static const json s = {
        {"type", "object"},
        {"properties",
         {{"cases",
           {{"type", "array"},
            {"items",
             {{"type", "object"},
              {"properties",
               {{"input", {{"type", "string"}, {"minLength", 1}}},
                {"expected", {{"type", json::array({"string", "null"})}}}}},
              {"required", json::array({"input"})}}}}}}},
        {"required", json::array({"cases"})}};
    return s;
}

core::Result<std::vector<EvalCase>> synthesize_eval_cases(const std::vector<EvalCase>& seeds,
                                                          const core::ChatModelPtr& model, std::uint64_t target_count,
                                                          const std::optional<std::string>& criteria,
                                                          const rt::CancelToken& token) {
    // Checked before the count, so an empty seed list is an error even when no cases are wanted. A
    // count of zero then returns without calling the model.
    if (seeds.empty()) return core::fail(core::Error::invalid_input("synthesize_eval_cases: need at least one seed"));
    if (target_count == 0) return std::vector<EvalCase>{};
    parsers::StructuredChatModel structured("EvalSynthBatch", synth_schema(), model, true);
    std::vector<core::Message> messages{core::Message::system(std::string(kSystem)),
                                        core::Message::user(synth_user_text(seeds, target_count, criteria))};
    auto text = structured.invoke_structured_text(std::move(messages), core::ChatOptions{}, token);
    if (!text) return core::fail(std::move(text.error()));
    auto batch = read_synth_batch(*text);
    // A reply that cannot be read gets this prefix, while an error from the model call above is
    // passed on unchanged.
    if (!batch) return core::fail(core::Error::other("synth: bad batch json: " + batch.error().to_string()));
    core::KeyedSet<std::string> seen;
    for (const auto& s : seeds) seen.insert(seen_key(s.input));
    std::vector<EvalCase> out;
    for (auto& c : *batch) {
        // The limit applies to accepted cases, not to those read. With a target of 2 and a reply
        // of a blank, a seed repeat and three new inputs, the first two new ones are returned. Too
        // few usable cases give a shorter list, with no second request.
        if (out.size() >= target_count) break;
        // A view into c.input, so it must not be used once the string is moved below. It serves
        // the checks only; the case keeps its input untrimmed.
        const std::string_view trimmed = core::trim_white_space(c.input);
        if (trimmed.empty()) continue;
        if (seen.count(tmpl::py_lower(trimmed))) continue;
        EvalCase e;
        e.input = std::move(c.input);
        // A blank expected answer is treated as absent, so it does not become a text to compare
        // against.
        if (c.expected && !core::trim_white_space(*c.expected).empty()) e.expected = std::move(c.expected);
        out.push_back(std::move(e));
    }
    return out;
}

}  // namespace corvane::eval
