/*
 * Turns a directory of Markdown skill files and other pieces of text into one system prompt.
 * load_skills_dir lists and sorts the names, resolves each one, reads it through read_skill_file
 * and splits it with parse_skill_front_matter; a missing name or description is then taken from
 * the file name or the body. The parsing helpers return views into the file's text, so the text
 * must outlive them, and a Skill holds copies. Failures travel as IoError, while a missing
 * directory or AGENTS.md is an ordinary empty result. SystemPromptBuilder collects the parts in
 * any order and build() fixes the order of the parts.
 */
#include "prompts/skill_loader.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "template/pystr.hpp"
#include "core/white_space.hpp"

namespace corvane::prompts {
namespace {

// Callers pass errno straight away, because a later system call, even the close in Closer, may
// overwrite it.
IoError os_error(int code) { return IoError{code, std::strerror(code)}; }

// The system would see a path only up to a NUL byte: another file than the one named.
std::optional<IoError> nul_in_path(const std::string& path) {
    if (path.find('\0') == std::string::npos) return std::nullopt;
    return IoError{0, "file name contained an unexpected NUL byte"};
}

// Closes the descriptor on every way out of the scope that holds it. Make one only after open has
// succeeded, and do not copy it: each copy would close the same number again.
struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
};

// The rest of an open file as UTF-8 text.
std::expected<std::string, IoError> read_all(int fd) {
    std::string data;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            // A signal arrived before any byte was read; nothing is lost, so the read is simply
            // repeated.
            if (errno == EINTR) continue;
            return std::unexpected(os_error(errno));
        }
        if (n == 0) break;
        data.append(buf, static_cast<std::size_t>(n));
    }
    // Checked on the whole text and not on each chunk, since a multi-byte character may be split
    // between two reads.
    if (!tmpl::valid_utf8(data)) return std::unexpected(IoError{0, "stream did not contain valid UTF-8"});
    return data;
}

// Reads a whole file.
std::expected<std::string, IoError> read_file(const std::string& path) {
    if (auto nul = nul_in_path(path)) return std::unexpected(std::move(*nul));
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(os_error(errno));
    Closer closer{fd};
    return read_all(fd);
}

// Neither a file nor a folder: a FIFO would be waited on for ever, a device like /dev/zero read
// until memory runs out, a socket cannot be opened. (A folder fails at its read, as it always has.)
bool special_file(const struct stat& st) { return !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode); }

// The text of one skill file, not following a link in the last component; nothing for a special
// file, which is skipped.
std::expected<std::optional<std::string>, IoError> read_skill_file(const std::string& path) {
    struct stat st {};
    // A failed stat is not reported here: the open below meets the same path and gives the error.
    if (::stat(path.c_str(), &st) == 0 && special_file(st)) return std::nullopt;
    // Without waiting: a FIFO put in its place since the check must not block the open either.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    // The caller passes a resolved path, so a link in the last component appeared after that, and
    // O_NOFOLLOW makes the open fail.
    if (fd < 0) return std::unexpected(os_error(errno));
    Closer closer{fd};
    // Asks again about the file really opened, which may differ from the one the path named at the
    // first check.
    if (::fstat(fd, &st) == 0 && special_file(st)) return std::nullopt;
    return read_all(fd);
}

bool has_md_extension(std::string_view name) {
    auto dot = name.rfind('.');
    // A leading dot starts a hidden name, not an extension, so ".md" has none; file_stem keeps the
    // same rule.
    if (dot == std::string_view::npos || dot == 0) return false;
    std::string_view ext = name.substr(dot + 1);
    // Setting bit 0x20 lowers an ASCII capital: 'M' is 0x4D and becomes 0x6D, 'm'. So "notes.MD"
    // passes and "notes.mdx" fails on its size.
    return ext.size() == 2 && (ext[0] | 0x20) == 'm' && (ext[1] | 0x20) == 'd';
}

std::string_view file_stem(std::string_view name) {
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return name;
    return name.substr(0, dot);
}

// True when `inner` lies inside the directory `outer` (both canonical).
bool within(const std::filesystem::path& outer, const std::filesystem::path& inner) {
    auto o = outer.begin(), i = inner.begin();
    // Compares whole components, not characters: "/a/skills-old/x.md" is not inside "/a/skills",
    // though the string begins the same way. Reaching the end of `outer` without a difference
    // means inside or equal.
    for (; o != outer.end(); ++o, ++i) {
        if (i == inner.end() || *o != *i) return false;
    }
    return true;
}

std::string join_path(const std::string& dir, std::string_view name) {
    std::string out = dir;
    // An empty directory adds no slash, which would turn a relative name into one under the root.
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out += name;
    return out;
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (nl == std::string_view::npos) {
            // A final newline opens no extra line: "a\n" ends with start == 2, the text's size,
            // and gives just "a". Empty text gives no lines.
            if (!line.empty() || start < text.size()) lines.push_back(line);
            break;
        }
        lines.push_back(line);
        start = nl + 1;
    }
    return lines;
}

}  // namespace

std::string IoError::to_string() const {
    // Code 0 marks failures found here and not by the system, such as a NUL in the path, so there
    // is no number to show.
    if (code == 0) return message;
    return fmt::format("{} (os error {})", message, code);
}

std::pair<std::optional<std::string_view>, std::string_view> parse_skill_front_matter(std::string_view text) {
    std::size_t p = 0;
    // Byte order marks and blank lines may precede the opening "---", in any mixture.
    while (p < text.size()) {
        if (text[p] == '\n' || text[p] == '\r') ++p;
        else if (text.substr(p, 3) == "\xEF\xBB\xBF") p += 3;
        else break;
    }
    std::string_view rest = text.substr(p);
    // Without front matter the whole text is the body, including the prefix skipped above.
    if (!rest.starts_with("---")) return {std::nullopt, text};
    std::size_t start = 3;
    while (start < rest.size() && rest[start] == '\r') ++start;
    while (start < rest.size() && rest[start] == '\n') ++start;
    auto close = rest.find("\n---", start);
    if (close == std::string_view::npos) return {std::nullopt, text};
    // In "---\nname: x\n---\nBody", start is 4 and close is 11, so the front matter is "name: x".
    // The body begins after the four characters of "\n---" and the line ends that follow, at 16.
    std::string_view front = rest.substr(start, close - start);
    std::size_t body = close + 4;
    while (body < rest.size() && rest[body] == '\r') ++body;
    while (body < rest.size() && rest[body] == '\n') ++body;
    return {front, rest.substr(body)};
}

std::optional<std::string> front_matter_value(std::string_view front_matter, std::string_view key) {
    for (std::string_view raw : split_lines(front_matter)) {
        std::string_view line = core::trim_white_space(raw);
        if (line.empty() || line.front() == '#') continue;
        // Only the first colon divides the line, so "description: a: b" has the value "a: b".
        auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view k = core::trim_white_space(line.substr(0, colon));
        // The size check must come first: std::equal gets no end for `key` and would read past it.
        // Letter case is ignored for ASCII only.
        if (k.size() != key.size() ||
            !std::equal(k.begin(), k.end(), key.begin(), [](char a, char b) {
                auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
                return lower(a) == lower(b);
            })) {
            continue;
        }
        // White space goes first, then quotes at either end, so spaces inside the quotes stay.
        std::string_view v = core::trim_white_space(line.substr(colon + 1));
        while (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
        while (!v.empty() && (v.back() == '"' || v.back() == '\'')) v.remove_suffix(1);
        // An empty value counts as absent, and the search goes on to a later line with the same
        // key.
        if (!v.empty()) return std::string(v);
    }
    return std::nullopt;
}

std::string skill_description_from_body(std::string_view body) {
    for (std::string_view line : split_lines(body)) {
        std::size_t hashes = 0;
        while (hashes < line.size() && line[hashes] == '#') ++hashes;
        // "## Title" gives "Title"; a line of nothing but hashes or white space is passed over.
        std::string_view rest = core::trim_white_space(line.substr(hashes));
        if (!rest.empty()) return std::string(rest);
    }
    return {};
}

std::expected<std::vector<Skill>, IoError> load_skills_dir(const std::string& dir) {
    if (auto nul = nul_in_path(dir)) return std::unexpected(std::move(*nul));
    struct stat st {};
    // Any failure of stat, not just a missing directory, ends here with no skills.
    if (::stat(dir.c_str(), &st) != 0) return std::vector<Skill>{};
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
    if (!d) return std::unexpected(os_error(errno));
    std::error_code ec;
    // Must be resolved like the entries below, as within() compares components literally.
    const std::filesystem::path root = std::filesystem::canonical(dir, ec);
    if (ec) return std::unexpected(os_error(ec.value()));
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        dirent* e = ::readdir(d.get());
        if (!e) break;  // end of the listing, or an unreadable entry: what was listed is used
        std::string_view name = e->d_name;
        if (name.empty() || name.front() == '.' || !has_md_extension(name)) continue;
        // Copied, because the next readdir may overwrite the entry.
        names.emplace_back(name);
    }
    // readdir promises no order; sorting by bytes keeps the prompt the same between runs, with
    // "B.md" before "a.md".
    std::sort(names.begin(), names.end());
    std::vector<Skill> skills;
    for (const auto& name : names) {
        std::string path = join_path(dir, name);
        // Nothing outside the directory is read: a link that leads elsewhere is skipped.
        auto real = std::filesystem::canonical(path, ec);
        if (ec || !within(root, real)) continue;
        auto text = read_skill_file(real.string());
        // One unreadable or non-UTF-8 skill fails the whole load, unlike the skipped entries
        // around it.
        if (!text) return std::unexpected(std::move(text.error()));
        if (!*text) continue;
        // Both are views into `text`, which lives until the end of this round; the skill copies
        // what it keeps.
        auto [front, body] = parse_skill_front_matter(**text);
        Skill skill;
        std::optional<std::string> fm_name = front ? front_matter_value(*front, "name") : std::nullopt;
        std::string_view stem = file_stem(name);
        // The front matter is known to be UTF-8 because its file was checked, but a file name may
        // hold any bytes, hence the fixed fallback.
        skill.name = fm_name ? *fm_name : (tmpl::valid_utf8(stem) ? std::string(stem) : std::string("skill"));
        std::optional<std::string> fm_desc = front ? front_matter_value(*front, "description") : std::nullopt;
        skill.description = fm_desc ? *fm_desc : skill_description_from_body(body);
        skill.content = std::string(body);
        // The path as listed, not the resolved target of a link.
        skill.source = path;
        skills.push_back(std::move(skill));
    }
    return skills;
}

std::expected<std::optional<std::string>, IoError> load_agents_md(const std::string& path) {
    auto text = read_file(path);
    if (!text) {
        // Only a missing file is no error; a denied permission, for one, is passed on.
        if (text.error().code == ENOENT) return std::optional<std::string>{};
        return std::unexpected(std::move(text.error()));
    }
    return std::optional<std::string>(std::move(*text));
}

SystemPromptBuilder& SystemPromptBuilder::with_agents_md(std::string body) {
    // A blank body leaves an earlier one in place; otherwise the last call wins.
    if (!core::trim_white_space(body).empty()) agents_md = std::move(body);
    return *this;
}

SystemPromptBuilder& SystemPromptBuilder::with_skill(Skill skill) {
    skills.push_back(std::move(skill));
    return *this;
}

SystemPromptBuilder& SystemPromptBuilder::with_skills(std::vector<Skill> more) {
    for (auto& s : more) skills.push_back(std::move(s));
    return *this;
}

SystemPromptBuilder& SystemPromptBuilder::with_section(std::string heading, std::string body) {
    if (!core::trim_white_space(body).empty()) sections.emplace_back(std::move(heading), std::move(body));
    return *this;
}

std::string SystemPromptBuilder::build() const {
    std::string out;
    if (!core::trim_white_space(base).empty()) {
        // Trimmed only at the end, so indentation at the start of the base text survives.
        out += core::trim_white_space_end(base);
        out += "\n";
    }
    if (agents_md) {
        if (!out.empty()) out += "\n";
        out += "## Memory (AGENTS.md)\n\n";
        out += core::trim_white_space(*agents_md);
        out += "\n";
    }
    if (!skills.empty()) {
        if (!out.empty()) out += "\n";
        out += "## Skills\n\nAvailable reusable skills \u2014 invoke when their description matches the task.\n\n";
        for (const auto& s : skills) {
            fmt::format_to(std::back_inserter(out), "### {}\n\n{}\n\n{}\n\n", s.name, core::trim_white_space(s.description),
                           core::trim_white_space(s.content));
        }
    }
    for (const auto& [heading, body] : sections) {
        if (!out.empty()) out += "\n";
        fmt::format_to(std::back_inserter(out), "## {}\n\n{}\n", heading, core::trim_white_space(body));
    }
    // Drops the blank lines that the last part leaves, such as the two newlines after each skill.
    out.resize(core::trim_white_space_end(out).size());
    return out;
}

}  // namespace corvane::prompts
