/*
 * Pins down how a ReAct reply is read. A reply with a non-empty Final Answer becomes a ReactFinal,
 * one with both Action and Action Input becomes a ReactAction, and anything else is a Parse error
 * that names what is absent. The label rules are also tested alone through extract_react_field,
 * which returns one trimmed value or nullopt. The last test fixes the exact prompt text that asks
 * a model for this format.
 */
#include <gtest/gtest.h>

#include "parsers/react.hpp"

using namespace corvane::parsers;
using nlohmann::json;

namespace {

// One reply and the action expected from it. A thought of nullopt means that the reply had no
// Thought label.
struct ActionCase {
    std::string reply;
    std::optional<std::string> thought;
    std::string tool;
    json input;
};

TEST(ParseReactStep, Actions) {
    // The input is read as JSON where possible and is otherwise kept as a string: 42 becomes a
    // number, "quoted" loses its quotes and plain words stay text. A closed code fence is removed
    // first and text after it ignored. An unclosed fence is left in place, so that input fails to
    // read as JSON and stays a string, fence included.
    const ActionCase cases[] = {
        {"Thought: I need the weather.\nAction: get_weather\nAction Input: {\"city\": \"Paris\"}",
         "I need the weather.", "get_weather", {{"city", "Paris"}}},
        {"THOUGHT: x\naction: calc\nACTION INPUT: 42", "x", "calc", 42},
        {"## Thought: heading\n**Action:** search\n**Action Input:**plain words", "heading", "search", "plain words"},
        {"Action: search\nAction Input: ```json\n{\"q\": 1}\n```", std::nullopt, "search", {{"q", 1}}},
        {"Action: search\nAction Input: ```\n[1, 2]\n``` and more", std::nullopt, "search", json::array({1, 2})},
        {"Action: search\nAction Input: ```json\n{\"q\": 1}", std::nullopt, "search", "```json\n{\"q\": 1}"},
        {"Action: search\nAction Input: ``````", std::nullopt, "search", ""},
        {"Action: t\nAction Input: \"quoted\"", std::nullopt, "t", "quoted"},
        {"Action: t\nAction Input: null\nObservation: later", std::nullopt, "t", nullptr},
        // The action's value runs past a second label that is not at a line start.
        {"Action: search Action Input: {\"a\": 1}", std::nullopt, "search Action Input: {\"a\": 1}", {{"a", 1}}},
        // "action" with a colon after a blank inside the thought is read as the Action line.
        {"Thought: I take action: lookup\nAction Input: x", "I take action: lookup", "lookup", "x"},
        // A value spans lines up to the next labelled line start, where the colon must follow the
        // label at once, while a label is found with blanks before its colon.
        {"Thought: one\ntwo\n  # Action : multi\nline\nAction Input:\n  spaced  \n", "one\ntwo\n  # Action : multi\nline",
         "multi\nline", "spaced"},
        // An empty Final Answer is absent, so the reply is read for an action.
        {"Final Answer:\nAction: t\nAction Input: 1", std::nullopt, "t", 1},
        // A label must stand at the start or after a blank, '#' or '*'.
        {"xAction: no\nAction: yes\nAction Input: 1", std::nullopt, "yes", 1},
    };
    for (const auto& c : cases) {
        auto step = parse_react_step(c.reply);
        ASSERT_TRUE(step.has_value()) << c.reply << ": " << step.error().to_string();
        const auto* action = std::get_if<ReactAction>(&*step);
        // get_if gives a null pointer when the step is a ReactFinal, so this must stop the test
        // before the fields are read.
        ASSERT_NE(action, nullptr) << c.reply;
        EXPECT_EQ(action->thought, c.thought) << c.reply;
        EXPECT_EQ(action->tool, c.tool) << c.reply;
        EXPECT_EQ(action->input, c.input) << c.reply;
    }
}

TEST(ParseReactStep, FinalAnswerWins) {
    // The first row holds a complete action too, yet the final answer is chosen and the thought is
    // kept. In the third row the answer spans two lines and ends at the Observation label.
    const std::tuple<std::string, std::optional<std::string>, std::string> cases[] = {
        {"Thought: done\nAction: t\nAction Input: 1\nFinal Answer: 42 apples", "done", "42 apples"},
        {"Final Answer: Paris\n", std::nullopt, "Paris"},
        {"final answer:   multi\nline\nObservation: cut here", std::nullopt, "multi\nline"},
        {"*Final Answer*: starred", std::nullopt, "starred"},
    };
    for (const auto& [reply, thought, answer] : cases) {
        auto step = parse_react_step(reply);
        ASSERT_TRUE(step.has_value()) << reply;
        const auto* final = std::get_if<ReactFinal>(&*step);
        ASSERT_NE(final, nullptr) << reply;
        EXPECT_EQ(final->thought, thought);
        EXPECT_EQ(final->answer, answer);
    }
}

TEST(ParseReactStep, Errors) {
    // Longer than the snippet limit: the message shows the first 100 bytes followed by "...".
    const std::string long_reply(150, 'a');
    // 99 ASCII bytes, then a two-byte character across byte 100: the snippet stops before it.
    const std::string split_char = std::string(99, 'b') + "\u00e9" + "tail";
    // The snippet is quoted, with quotes, newlines and backslashes escaped, so the message stays
    // on one line. A label with an empty value counts as absent: in "Action: Action Input: {}"
    // nothing stands between the labels, so the action is reported as not found.
    const std::pair<std::string, std::string> cases[] = {
        {"I just think.", "ReAct parse: no `Action:`+`Action Input:` pair and no `Final Answer:` in \"I just think.\""},
        {"", "ReAct parse: no `Action:`+`Action Input:` pair and no `Final Answer:` in \"\""},
        {"say \"hi\"\n\\", "ReAct parse: no `Action:`+`Action Input:` pair and no `Final Answer:` in "
                           "\"say \\\"hi\\\"\\n\\\\\""},
        {long_reply, "ReAct parse: no `Action:`+`Action Input:` pair and no `Final Answer:` in \"" +
                         std::string(100, 'a') + "...\""},
        {split_char, "ReAct parse: no `Action:`+`Action Input:` pair and no `Final Answer:` in \"" +
                         std::string(99, 'b') + "...\""},
        {"Action Input: {}", "ReAct parse: found `Action Input:` but no `Action:`"},
        {"Action: Action Input: {}", "ReAct parse: found `Action Input:` but no `Action:`"},
        {"Action: search", "ReAct parse: found `Action:` but no `Action Input:`"},
        {"Action: search\nAction Input:   \n", "ReAct parse: found `Action:` but no `Action Input:`"},
    };
    for (const auto& [reply, message] : cases) {
        auto step = parse_react_step(reply);
        ASSERT_FALSE(step.has_value()) << reply;
        EXPECT_EQ(step.error().kind(), corvane::core::Error::Kind::Parse);
        EXPECT_EQ(step.error().to_string(), "parse error: " + message);
    }
}

TEST(ExtractReactField, LabelRules) {
    EXPECT_EQ(extract_react_field("Action Input: x", "Action"), std::nullopt);  // no ':' after "Action"
    // Labels match in any letter case, and bold marks directly after the colon are dropped
    // together with the blanks around the value.
    EXPECT_EQ(extract_react_field("Thought:**  bold  ", "thought"), "bold");
    EXPECT_EQ(extract_react_field("Thought:\t**  bold  ", "thought"), "**  bold");  // only right after ':' 
    // Blanks and stars may stand between the label and its colon.
    EXPECT_EQ(extract_react_field("Thought  *: x", "Thought"), "x");
    // The carriage return before the line break is trimmed from the value.
    EXPECT_EQ(extract_react_field("Thought: a\r\nAction: b", "Thought"), "a");
    // A label in the middle of a line does not end the value, even with a '#' in front of it.
    EXPECT_EQ(extract_react_field("Thought: a #Observation: b", "Thought"), "a #Observation: b");
    // The dress of the next label (heading marks, bold) is not part of the value.
    EXPECT_EQ(extract_react_field("Thought: a\n ** Observation: b", "Thought"), "a");
    // These stars end the line of the value itself, so they are kept; only the marks on the next
    // label's own line are removed.
    EXPECT_EQ(extract_react_field("Thought: a **\n## Observation: b", "Thought"), "a **");
    // Once the bold marks are gone nothing is left before the next label, and an empty value is
    // reported as nullopt.
    EXPECT_EQ(extract_react_field("Action: ** Action Input: b", "Action"), std::nullopt);
    // The no-break space counts as white space, so this value is empty as well.
    EXPECT_EQ(extract_react_field("Thought: \u00a0", "Thought"), std::nullopt);
    // An empty label finds nothing rather than matching everywhere.
    EXPECT_EQ(extract_react_field("anything", ""), std::nullopt);
}

TEST(ReactFormatInstructions, ToolsAndNoTools) {
    // Shared by both expectations, since the format description is the same with and without
    // tools.
    const std::string tail =
        "\n\nUse the following format to reason:\n\nThought: reason about what to do next.\nAction: <exact name of "
        "one of the tools above>\nAction Input: <JSON object, or a plain string, matching the tool's expected "
        "input>\nObservation: (the tool's response will be provided here)\n... (Thought/Action/Action "
        "Input/Observation may repeat)\n\nWhen you have enough information to answer the user's question, respond "
        "with:\n\nThought: I have the final answer.\nFinal Answer: <your final answer to the user>";
    EXPECT_EQ(react_format_instructions({"calc: does maths", "search: finds"}),
              "You have access to the following tools:\n- calc: does maths\n- search: finds" + tail);
    // An empty list puts a notice where the tools would be, so the prompt never shows a heading
    // with nothing under it.
    EXPECT_EQ(react_format_instructions({}),
              "You have access to the following tools:\n(no tools available \u2014 you must respond with Final "
              "Answer only)" + tail);
}

}  // namespace
