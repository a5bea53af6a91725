// corvane.deep_agent.create_deep_agent: a ReactAgent set up for long multi-step work, its system
// prompt assembled from a base, an AGENTS.md memory file and a skills directory, its tools the
// caller's plus a planning tool and a scratch file store of its own.
#include <nlohmann/json.hpp>

#include "prompts/skill_loader.hpp"
#include "python/agents.hpp"
#include "python/chat_model.hpp"
#include "python/convert.hpp"
#include "python/tools.hpp"
#include "tools/utils/planning.hpp"
#include "tools/utils/virtual_fs.hpp"

namespace corvane::py {
namespace {

// Used only when the caller gives no system_prompt; an empty string from the caller is kept as it
// is. The text names the `planning` and `vfs` tools, so it has to follow if either is renamed.
constexpr std::string_view kDefaultBase =
    "You are a capable autonomous agent. For multi-step work, use the `planning` tool to track your todo list. For "
    "scratch state that should not pollute the chat history (large file dumps, intermediate notes, working "
    "scratchpads), use the `vfs` virtual-filesystem tool. Reach for tools when they shorten the path to the answer; "
    "do not call them for trivial work the model can do directly.";

// Reads all the plain arguments first, then the model, then the prompt files, and the tools last,
// so a bad path argument or flag is reported before any file is opened. The index passed to each
// reader is the position in the name list given to Args, so reordering that list means renumbering
// the reads.
PyObject* create_deep_agent(PyObject*, PyObject* args, PyObject* kw) {
    return guard([&]() -> PyObject* {
        Args a(args, kw,
               {"model", "tools", "system_prompt", "agents_md_path", "skills_dir", "max_iterations", "with_planning",
                "with_vfs"},
               1, "create_deep_agent");
        PyObject* tools = a.opt(1) ? list_only_arg(a, 1) : nullptr;
        std::optional<std::string> system_prompt = opt_string_arg(a, 2);
        std::optional<std::string> agents_md_path, skills_dir;
        if (a.opt(3)) agents_md_path = convert_arg(a, 3, to_path);
        if (a.opt(4)) skills_dir = convert_arg(a, 4, to_path);
        // The defaults here and for the two flags are repeated in the docstring's signature, and
        // both places must change together.
        const std::uint32_t max_iterations = u32_arg(a, 5, 15);
        const bool with_planning = bool_arg(a, 6, true);
        const bool with_vfs = bool_arg(a, 7, true);

        core::ChatModelPtr model = extract_chat_model(a[0]);

        prompts::SystemPromptBuilder builder(system_prompt ? *system_prompt : std::string(kDefaultBase));
        if (agents_md_path) {
            auto memory = prompts::load_agents_md(*agents_md_path);
            // A load failure becomes an OSError whose prefix names the argument at fault. A load
            // that succeeds without any text adds no section.
            if (!memory) raise(PyExc_OSError, "agents_md: " + memory.error().to_string());
            if (*memory) builder.with_agents_md(std::move(**memory));
        }
        if (skills_dir) {
            auto skills = prompts::load_skills_dir(*skills_dir);
            if (!skills) raise(PyExc_OSError, "skills_dir: " + skills.error().to_string());
            builder.with_skills(std::move(*skills));
        }
        // Built only after both optional parts were added, since the prompt is assembled from what
        // the builder holds at this point.
        std::string prompt = builder.build();

        std::vector<core::ToolPtr> handles;
        if (tools) {
            // The caller's tools come first in the list, followed by the built-in ones.
            for_each_item(tools, [&](PyObject* item) { handles.push_back(extract_tool(item)); });
        }
        // Both tools are created anew on each call, so two agents do not share these instances.
        if (with_planning) handles.push_back(std::make_shared<tools::PlanningTool>());
        if (with_vfs) handles.push_back(std::make_shared<tools::VirtualFilesystemTool>(0));

        agents::ReactAgentConfig config;
        // An empty prompt leaves the config's own default in place.
        if (!prompt.empty()) config.system_prompt = std::move(prompt);
        config.max_iterations = max_iterations;
        // Fixed here; no argument of this function changes it.
        config.max_parallel_tools = 16;
        // Model, tools and config are moved into the agent and must not be used afterwards.
        auto agent = agents::ReactAgent::create(std::move(model), std::move(handles), std::move(config));
        if (!agent) runtime_error(agent.error().to_string());
        return new_react_agent(std::move(*agent));
    });
}

// CPython takes the docstring up to the "--" line as the function's text signature, which
// inspect.signature reads. Keep that form, and keep its names and order equal to the list given to
// Args.
PyMethodDef kCreateDeepAgentDef{
    "create_deep_agent", fn(&create_deep_agent), kKw,
    "create_deep_agent(model, tools=None, system_prompt=None, agents_md_path=None, skills_dir=None, "
    "max_iterations=15, with_planning=True, with_vfs=True)\n--\n\n"
    "One-call factory for a `ReactAgent` set up for long multi-step work.\n\n"
    "- `model` — any corvane chat model, or a wrapped one.\n"
    "- `tools` — extra tools to expose to the agent, on top of the auto-injected\n"
    "  `PlanningTool` and `VirtualFilesystemTool`. Optional.\n"
    "- `system_prompt` — base system prompt. Falls back to a sensible default\n"
    "  that tells the agent how to use planning + vfs.\n"
    "- `agents_md_path` — path to an AGENTS.md (any plain markdown file); its text is\n"
    "  stitched into the prompt under a `## Memory (AGENTS.md)` section. A missing file\n"
    "  is not an error: it is treated as no memory.\n"
    "- `skills_dir` — directory of `*.md` skill files. Each becomes a\n"
    "  `### <name>` block under a `## Skills` section in the system prompt.\n"
    "- `max_iterations` — passed through to `ReactAgentConfig`.\n"
    "- `with_planning` / `with_vfs` — set False to skip the auto-inject of\n"
    "  either tool (e.g. if you want to provide your own)."};

CORVANE_REGISTER_FUNCTION("deep_agent", kCreateDeepAgentDef);

}  // namespace
}  // namespace corvane::py
