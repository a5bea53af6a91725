/*
 * Checks UUID parsing, formatting and generation. Parsed ids are turned back into text, so the
 * accepted spellings can all be compared with one canonical lower-case, hyphenated form.
 */
#include "core/uuid.hpp"

#include <set>

#include <gtest/gtest.h>

namespace corvane::core {
namespace {

TEST(Uuid, V5OfKnownNamesAndForms) {
  // The DNS namespace and the name "python.org" give a well-known version 5 id.
  const auto dns = parse_uuid("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  ASSERT_TRUE(dns);
  EXPECT_EQ(uuid_text(uuid_v5(*dns, "python.org")), "886313e1-3b8a-5372-9b90-0c9aee199e5d");
}

TEST(Uuid, ParsesTheFourTextFormsAndRefusesOthers) {
  const std::string want = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  for (const char* form : {"6ba7b810-9dad-11d1-80b4-00c04fd430c8", "6BA7B8109DAD11D180B400C04FD430C8",
                           "{6ba7b810-9dad-11d1-80B4-00c04fd430c8}", "urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8"}) {
    auto id = parse_uuid(form);
    ASSERT_TRUE(id) << form;
    EXPECT_EQ(uuid_text(*id), want) << form;
  }
  // Among the refused forms are a missing digit, a misplaced hyphen, a non-hex letter, an unclosed
  // brace, a URN without hyphens, and spaces used as separators.
  for (const char* bad : {"", "6ba7b810-9dad-11d1-80b4-00c04fd430c", "6ba7b8109-dad-11d1-80b4-00c04fd430c8",
                          "6ba7b810-9dad-11d1-80b4-00c04fd430cg", "{6ba7b810-9dad-11d1-80b4-00c04fd430c8",
                          "urn:uuid:6ba7b8109dad11d180b400c04fd430c8", "6ba7b810 9dad 11d1 80b4 00c04fd430c8"}) {
    EXPECT_FALSE(parse_uuid(bad)) << bad;
  }
}

TEST(Uuid, V4IsRandomWithVersionAndVariant) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string t = uuid_v4_text();
    ASSERT_EQ(t.size(), 36u);
    // Index 14 opens the third group (8 + 1 + 4 + 1) and holds the version. Index 19 opens the
    // fourth, where the variant bits 10 allow only 8, 9, a or b.
    EXPECT_EQ(t[14], '4');
    EXPECT_NE(std::string("89ab").find(t[19]), std::string::npos);
    EXPECT_EQ(t, uuid_text(*parse_uuid(t)));
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace corvane::core
