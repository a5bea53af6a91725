// The semantic chunker's sentence boundaries against the Unicode sentence break test data.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <unicode/uchar.h>
#include <unicode/uversion.h>

#include "splitters/semantic.hpp"
#include "text/break_test_file.hpp"

namespace corvane::splitters {
namespace {

// Every line of the file must come out as ICU cuts it; when ICU's Unicode differs from the file's,
// the lines it disagrees on are counted and the test is skipped rather than failed.
TEST(SentenceSegments, UnicodeBreakTestData) {
  const auto file = test_data::read_break_test("SentenceBreakTest.txt");
  if (!file) GTEST_SKIP() << "SentenceBreakTest.txt not installed";
  ASSERT_GT(file->cases.size(), 400u);
  UVersionInfo icu_version, file_version;
  u_getUnicodeVersion(icu_version);
  u_versionFromString(file_version, file->unicode_version.c_str());
  const bool same_version = std::memcmp(icu_version, file_version, sizeof(UVersionInfo)) == 0;
  std::vector<std::string> differing;
  for (const auto& c : file->cases) {
    std::vector<std::string> got;
    for (auto seg : sentence_segments(c.text)) got.emplace_back(seg);
    if (same_version) EXPECT_EQ(got, c.segments) << c.line;
    else if (got != c.segments) differing.push_back(c.line);
  }
  if (!differing.empty()) {
    char icu_text[U_MAX_VERSION_STRING_LENGTH];
    u_versionToString(icu_version, icu_text);
    std::string message = std::to_string(differing.size()) + " of " + std::to_string(file->cases.size()) +
                          " lines differ; the file is Unicode " + file->unicode_version + ", ICU has Unicode " +
                          icu_text + ". First: " + differing.front();
    GTEST_SKIP() << message;
  }
}

}  // namespace
}  // namespace corvane::splitters
