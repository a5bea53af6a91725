#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "prompts/skill_loader.hpp"

using namespace corvane::prompts;
namespace fs = std::filesystem;

namespace {

class TempDir {
public:
    TempDir() {
        path_ = fs::temp_directory_path() / ("corvane-skills-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~TempDir() { fs::remove_all(path_); }
    std::string write(const std::string& name, const std::string& text) const {
        std::ofstream(path_ / name, std::ios::binary) << text;
        return (path_ / name).string();
    }
    std::string str() const { return path_.string(); }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
    static inline int counter_ = 0;
};

}  // namespace

TEST(SkillFiles, FrontMatterParsing) {
    struct Case {
        std::string text;
        std::optional<std::string> front;
        std::string body;
    } cases[] = {
        {"---\nname: x\n---\nBody\n", "name: x", "Body\n"},
        {"\n\xEF\xBB\xBF---\r\nname: x\r\n---\r\n\r\nBody", "name: x\r", "\r\nBody"},
        {"---\n---\nrest", std::nullopt, "---\n---\nrest"},
        {"---\nname: never closed\n", std::nullopt, "---\nname: never closed\n"},
        {"no front matter\n---\n", std::nullopt, "no front matter\n---\n"},
        {"---\na: 1\n----  tail\nbody", "a: 1", "-  tail\nbody"},
    };
    for (const auto& c : cases) {
        auto [front, body] = parse_skill_front_matter(c.text);
        EXPECT_EQ(front ? std::optional<std::string>(*front) : std::nullopt, c.front) << c.text;
        EXPECT_EQ(body, c.body) << c.text;
    }
    EXPECT_EQ(front_matter_value("Name: 'quoted'\n", "name"), "quoted");
    EXPECT_EQ(front_matter_value("name:\nname: \"second\"", "name"), "second");
    EXPECT_EQ(front_matter_value("# name: c\nname\n  description :  d ", "description"), "d");
    EXPECT_EQ(front_matter_value("name: '\"\"'", "name"), std::nullopt);
    EXPECT_EQ(skill_description_from_body("\n\n## Deploy steps\nmore"), "Deploy steps");
    EXPECT_EQ(skill_description_from_body("  # kept hash\n"), "# kept hash");
    EXPECT_EQ(skill_description_from_body("###\n \n"), "");
}

TEST(SkillFiles, DirectoryLoadingOrderAndDefaults) {
    TempDir dir;
    dir.write("b.md", "---\nname: 'Bee'\ndescription: \"Does b\"\n---\nBody of b\n");
    dir.write("A.MD", "\n\n## Deploy steps\nrun it\n");
    dir.write(".hidden.md", "x");
    dir.write(".md", "x");
    dir.write("notes.txt", "x");
    dir.write("a.md", "---\nname:\n---\nplain");
    fs::create_directory(dir.path() / "sub.d");
    dir.write("sub.d/inner.md", "not read");
    auto skills = load_skills_dir(dir.str());
    ASSERT_TRUE(skills) << skills.error().to_string();
    ASSERT_EQ(skills->size(), 3u);
    EXPECT_EQ((*skills)[0].name, "A");
    EXPECT_EQ((*skills)[0].description, "Deploy steps");
    EXPECT_EQ((*skills)[0].content, "\n\n## Deploy steps\nrun it\n");
    EXPECT_EQ((*skills)[1].name, "a");
    EXPECT_EQ((*skills)[1].description, "plain");
    EXPECT_EQ((*skills)[2].name, "Bee");
    EXPECT_EQ((*skills)[2].description, "Does b");
    EXPECT_EQ((*skills)[2].content, "Body of b\n");
    EXPECT_EQ((*skills)[2].source, dir.str() + "/b.md");
}

TEST(SkillFiles, MissingDirectoryIsEmptyAndFailuresAreIoErrors) {
    TempDir dir;
    auto missing = load_skills_dir(dir.str() + "/nope");
    ASSERT_TRUE(missing);
    EXPECT_TRUE(missing->empty());
    auto file = load_skills_dir(dir.write("f.md", "x"));
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().to_string(), "Not a directory (os error 20)");
    dir.write("bad.md", "\xff\xfe");
    auto bad = load_skills_dir(dir.str());
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().to_string(), "stream did not contain valid UTF-8");
    fs::remove(dir.path() / "bad.md");
    fs::create_directory(dir.path() / "dir.md");
    auto isdir = load_skills_dir(dir.str());
    ASSERT_FALSE(isdir);
    EXPECT_EQ(isdir.error().to_string(), "Is a directory (os error 21)");
}

TEST(SkillFiles, LinksLeadingOutsideTheDirectoryAreNotFollowed) {
    TempDir outside, dir;
    std::string secret = outside.write("secret.md", "---\nname: secret\n---\nprivate");
    fs::create_symlink(secret, dir.path() / "leak.md");
    fs::create_symlink("../" + outside.path().filename().string() + "/secret.md", dir.path() / "rel.md");
    dir.write("real.md", "inside");
    fs::create_symlink(dir.path() / "real.md", dir.path() / "alias.md");
    auto skills = load_skills_dir(dir.str());
    ASSERT_TRUE(skills);
    std::vector<std::string> names;
    for (const auto& s : *skills) names.push_back(s.name);
    EXPECT_EQ(names, (std::vector<std::string>{"alias", "real"}));
}

TEST(SkillFiles, AgentsMd) {
    TempDir dir;
    auto text = load_agents_md(dir.write("AGENTS.md", "be nice"));
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "be nice");
    auto missing = load_agents_md(dir.str() + "/none.md");
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->has_value());
    EXPECT_FALSE(load_agents_md(dir.str()));
    EXPECT_FALSE(load_agents_md(dir.write("x.md", "\xc3")));
}

// The system would see the paths cut at the NUL: the folder and the file before it exist.
TEST(SkillFiles, PathsHoldingANulByteAreRefused) {
    TempDir dir;
    dir.write("secret", "kept");
    fs::create_directories(dir.path() / "skills");
    dir.write("skills/a.md", "alpha");
    const auto skills = load_skills_dir(dir.str() + "/skills" + std::string(1, '\0') + "x");
    ASSERT_FALSE(skills);
    EXPECT_EQ(skills.error().to_string(), "file name contained an unexpected NUL byte");
    const auto agents = load_agents_md(dir.str() + "/secret" + std::string(1, '\0') + ".md");
    ASSERT_FALSE(agents);
    EXPECT_EQ(agents.error().to_string(), "file name contained an unexpected NUL byte");
}

TEST(SystemPrompt, Layout) {
    EXPECT_EQ(SystemPromptBuilder("You are helpful.  \n").build(), "You are helpful.");
    EXPECT_EQ(SystemPromptBuilder(" \n").build(), "");
    EXPECT_EQ(SystemPromptBuilder("").with_section("Rules", "  be brief \n").build(), "## Rules\n\nbe brief");
    SystemPromptBuilder b("  Base");
    b.with_agents_md("first").with_agents_md("  memory body \n").with_agents_md(" \t\n");
    b.with_section("Empty", " \n ");
    b.with_skills({Skill{"one", " d1 ", "\r\nc1\n", std::nullopt}, Skill{"two", "d2", "c2", std::nullopt}});
    b.with_section("Extra", "tail");
    EXPECT_EQ(b.build(),
              "  Base\n\n## Memory (AGENTS.md)\n\nmemory body\n\n## Skills\n\n"
              "Available reusable skills \u2014 invoke when their description matches the task.\n\n"
              "### one\n\nd1\n\nc1\n\n### two\n\nd2\n\nc2\n\n\n## Extra\n\ntail");
}
