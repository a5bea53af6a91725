// Skills (named Markdown instructions with optional front matter), the skills directory, the
// AGENTS.md reader and the system-prompt builder.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::prompts {

// A failed file-system operation: the platform's description and error number (0: none, as for
// text that is not UTF-8). Displays as "No such file or directory (os error 2)".
struct IoError {
    int code = 0;
    std::string message;
    std::string to_string() const;
};

struct Skill {
    std::string name;
    std::string description;
    std::string content;
    std::optional<std::string> source;
    friend bool operator==(const Skill&, const Skill&) = default;
};

// Every *.md file (any letter case, not hidden) directly in `dir`, sorted by name. A directory
// that does not exist gives no skills. Entries that resolve outside `dir` (symbolic links
// pointing elsewhere) are skipped.
std::expected<std::vector<Skill>, IoError> load_skills_dir(const std::string& dir);

// The whole file as UTF-8 text; nullopt when it does not exist.
std::expected<std::optional<std::string>, IoError> load_agents_md(const std::string& path);

// (front matter, body): the front matter is the text between an opening "---" and the next "\n---".
std::pair<std::optional<std::string_view>, std::string_view> parse_skill_front_matter(std::string_view text);
std::optional<std::string> front_matter_value(std::string_view front_matter, std::string_view key);
std::string skill_description_from_body(std::string_view body);

class SystemPromptBuilder {
public:
    std::string base;
    std::vector<Skill> skills;
    std::vector<std::pair<std::string, std::string>> sections;
    std::optional<std::string> agents_md;

    explicit SystemPromptBuilder(std::string base_text = {}) : base(std::move(base_text)) {}

    // Blank bodies are ignored by with_agents_md and with_section.
    SystemPromptBuilder& with_agents_md(std::string body);
    SystemPromptBuilder& with_skill(Skill skill);
    SystemPromptBuilder& with_skills(std::vector<Skill> more);
    SystemPromptBuilder& with_section(std::string heading, std::string body);
    std::string build() const;
};

}  // namespace corvane::prompts
