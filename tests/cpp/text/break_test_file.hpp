// Reads the Unicode segmentation test files (WordBreakTest.txt, SentenceBreakTest.txt) that Debian's
// unicode-data package installs, one case a line in the ÷/× notation.
#pragma once

#include <cctype>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/utf8.hpp"

namespace corvane::test_data {

struct BreakCase {
  std::string line;                   // the line as written, for failure messages
  std::string text;                   // UTF-8
  std::vector<std::string> segments;  // the text cut at every ÷
};

struct BreakTestFile {
  std::string unicode_version;  // "15.0.0", from the "# WordBreakTest-15.0.0.txt" heading; empty if absent
  std::vector<BreakCase> cases;
};

// The cases of /usr/share/unicode/auxiliary/<name>, or nothing when the file is not installed.
// Lines with surrogate code points are left out: UTF-8 cannot hold them.
inline std::optional<BreakTestFile> read_break_test(const std::string& name) {
  std::ifstream in("/usr/share/unicode/auxiliary/" + name);
  if (!in) return std::nullopt;
  BreakTestFile file;
  const std::string heading = "# " + name.substr(0, name.rfind('.')) + "-";
  std::string line;
  while (std::getline(in, line)) {
    if (file.unicode_version.empty() && line.starts_with(heading)) {
      const std::size_t from = heading.size();
      file.unicode_version = line.substr(from, line.rfind(".txt") - from);
    }
    std::string s = line;
    if (auto hash = s.find('#'); hash != std::string::npos) s.resize(hash);
    // "÷ 0061 × 0062 ÷": build the text and the expected segments.
    BreakCase c{line, {}, {}};
    std::string current;
    bool surrogate = false;
    for (std::size_t i = 0; i < s.size();) {
      if (s.compare(i, 2, "\xC3\xB7") == 0) {  // ÷
        if (!current.empty()) c.segments.push_back(current), current.clear();
        i += 2;
      } else if (std::isxdigit(static_cast<unsigned char>(s[i]))) {
        std::size_t end = i;
        while (end < s.size() && std::isxdigit(static_cast<unsigned char>(s[end]))) ++end;
        const auto cp = static_cast<char32_t>(std::stoul(s.substr(i, end - i), nullptr, 16));
        if (cp >= 0xD800 && cp <= 0xDFFF) surrogate = true;
        core::utf8_append(c.text, cp);
        core::utf8_append(current, cp);
        i = end;
      } else {
        ++i;  // ×, blanks
      }
    }
    if (!surrogate && !c.text.empty()) file.cases.push_back(std::move(c));
  }
  return file;
}

}  // namespace corvane::test_data
