// The request signer: a known answer, the canonical request it signs (rebuilt here from the
// published algorithm), and where it keeps what a caller gave it (repeated names, inner spaces)
// instead of merging or collapsing. Agreement with botocore over a table of requests is checked
// from pytest (tests/python/test_sigv4.py).
#include "net/sigv4.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace corvane::net {
namespace {

using namespace std::chrono;
using Pairs = std::vector<std::pair<std::string_view, std::string_view>>;

const auto kTime = sys_days{year{2024} / January / 2} + hours{3} + minutes{4} + seconds{5};

SigV4Signer signer(std::optional<std::string> token = std::nullopt) {
  return SigV4Signer{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", std::move(token)};
}

SigV4Request request(const Pairs& headers, std::string_view payload = "{}", std::string_view method = "POST") {
  return SigV4Request{method, "example.amazonaws.com", "/model/m/invoke", "", payload, headers,
                      "us-east-1", "bedrock", kTime};
}

// The Authorization value the algorithm gives for this canonical request.
std::string expected_authorization(const SigV4Signer& s, const std::string& canonical, std::string_view signed_headers) {
  const std::string scope = "20240102/us-east-1/bedrock/aws4_request";
  const std::string to_sign = "AWS4-HMAC-SHA256\n20240102T030405Z\n" + scope + "\n" + sha256_hex(canonical);
  auto view = [](const std::array<std::uint8_t, 32>& a) { return std::string_view(reinterpret_cast<const char*>(a.data()), 32); };
  auto k = hmac_sha256("AWS4" + s.secret_access_key, "20240102");
  k = hmac_sha256(view(k), "us-east-1");
  k = hmac_sha256(view(k), "bedrock");
  k = hmac_sha256(view(k), "aws4_request");
  return "AWS4-HMAC-SHA256 Credential=" + s.access_key_id + "/" + scope + ", SignedHeaders=" + std::string(signed_headers) +
         ", Signature=" + hex_lower(hmac_sha256(view(k), to_sign));
}

TEST(SigV4, KnownAnswerAsComputedByBotocore) {
  const std::string payload = R"({"inputText":"hi"})";
  const Pairs extra{{"content-type", "application/json"}};
  SigV4Headers h = signer().sign(SigV4Request{"POST", "bedrock-runtime.us-east-1.amazonaws.com",
                                              "/model/amazon.titan-embed-text-v2%253A0/invoke", "", payload, extra,
                                              "us-east-1", "bedrock", kTime});
  EXPECT_EQ(h.authorization,
            "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20240102/us-east-1/bedrock/aws4_request, "
            "SignedHeaders=content-type;host;x-amz-content-sha256;x-amz-date, "
            "Signature=1f520936ad9c10cee17dc3abd5d29269850ee2bb2c396ee9e7af4a485d623988");
  EXPECT_EQ(h.x_amz_date, "20240102T030405Z");
  EXPECT_EQ(h.x_amz_content_sha256, "ee9ef87bd5a357cff93b1d83d1e8a1b47fb3fa2e94251711c6a30250119e6369");
  EXPECT_FALSE(h.x_amz_security_token);
}

TEST(SigV4, CanonicalRequestKeepsWhatTheCallerGave) {
  const std::string hash = sha256_hex("{}");
  struct Case {
    const char* what;
    Pairs headers;
    std::string canonical_headers;
    std::string signed_headers;
  };
  const std::vector<Case> cases = {
      {"no extra headers: exactly the three fixed ones", {},
       "host:example.amazonaws.com\nx-amz-content-sha256:" + hash + "\nx-amz-date:20240102T030405Z\n",
       "host;x-amz-content-sha256;x-amz-date"},
      {"name lower-cased, value trimmed, inner runs of spaces kept", {{"X-Custom", "  a  b \t"}},
       "host:example.amazonaws.com\nx-amz-content-sha256:" + hash + "\nx-amz-date:20240102T030405Z\nx-custom:a  b\n",
       "host;x-amz-content-sha256;x-amz-date;x-custom"},
      {"a repeated name is signed twice, the fixed entry first", {{"Host", "other"}, {"a", "1"}, {"a", "2"}},
       "a:1\na:2\nhost:example.amazonaws.com\nhost:other\nx-amz-content-sha256:" + hash +
           "\nx-amz-date:20240102T030405Z\n",
       "a;a;host;host;x-amz-content-sha256;x-amz-date"},
      {"a name that is a prefix of another sorts first", {{"x-amz-dat", "p"}},
       "host:example.amazonaws.com\nx-amz-content-sha256:" + hash + "\nx-amz-dat:p\nx-amz-date:20240102T030405Z\n",
       "host;x-amz-content-sha256;x-amz-dat;x-amz-date"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string canonical =
        "POST\n/model/m/invoke\n\n" + c.canonical_headers + "\n" + c.signed_headers + "\n" + hash;
    EXPECT_EQ(signer().sign(request(c.headers)).authorization,
              expected_authorization(signer(), canonical, c.signed_headers));
  }
}

TEST(SigV4, ManyHeadersAreOrderedStablyByBytes) {
  std::vector<std::string> names;
  for (int i = 24; i >= 0; --i) names.push_back("h" + std::to_string(i % 7));
  Pairs headers;
  std::vector<std::string> values;
  values.reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) values.push_back(std::to_string(i));
  for (std::size_t i = 0; i < names.size(); ++i) headers.emplace_back(names[i], values[i]);
  // Expected: stable sort of the caller's entries by name, all before "host".
  std::vector<std::pair<std::string, std::string>> sorted;
  for (std::size_t i = 0; i < names.size(); ++i) sorted.emplace_back(names[i], values[i]);
  std::stable_sort(sorted.begin(), sorted.end(), [](auto& a, auto& b) { return a.first < b.first; });
  std::string canon, names_text;
  for (auto& [n, v] : sorted) {
    canon += n + ":" + v + "\n";
    names_text += n + ";";
  }
  const std::string hash = sha256_hex("{}");
  canon += "host:example.amazonaws.com\nx-amz-content-sha256:" + hash + "\nx-amz-date:20240102T030405Z\n";
  names_text += "host;x-amz-content-sha256;x-amz-date";
  EXPECT_EQ(signer().sign(request(headers)).authorization,
            expected_authorization(signer(), "POST\n/model/m/invoke\n\n" + canon + "\n" + names_text + "\n" + hash,
                                   names_text));
}

TEST(SigV4, MethodTokenAndTime) {
  const Pairs none;
  EXPECT_EQ(signer().sign(request(none, "{}", "post")).authorization, signer().sign(request(none)).authorization);

  SigV4Headers with = signer("tok").sign(request(none));
  EXPECT_EQ(with.x_amz_security_token, "tok");
  EXPECT_NE(with.authorization.find("SignedHeaders=host;x-amz-content-sha256;x-amz-date;x-amz-security-token,"),
            std::string::npos);

  // Same inputs, same values; one second later, another timestamp and signature.
  SigV4Headers a = signer().sign(request(none)), b = signer().sign(request(none));
  EXPECT_EQ(a.authorization, b.authorization);
  SigV4Request later = request(none);
  later.time += seconds{1};
  SigV4Headers c = signer().sign(later);
  EXPECT_EQ(c.x_amz_date, "20240102T030406Z");
  EXPECT_NE(c.authorization, a.authorization);
  // The empty payload hashes as the empty string.
  EXPECT_EQ(signer().sign(request(none, "")).x_amz_content_sha256,
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(SigV4, UriEncode) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"AZaz09-._~/", "AZaz09-._~/"},
      {"a b", "a%20b"},
      {"amazon.titan-embed-text-v2:0", "amazon.titan-embed-text-v2%3A0"},
      {"\xC3\xA9", "%C3%A9"},
      {"%3A", "%253A"},
      {"arn:aws:bedrock:us-east-1:1:inference-profile/us.x", "arn%3Aaws%3Abedrock%3Aus-east-1%3A1%3Ainference-profile/us.x"},
      {"+=&?#", "%2B%3D%26%3F%23"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(sigv4_uri_encode(in), out) << in;
}

TEST(SigV4, HmacFollowsRfc4231) {
  // RFC 4231 test case 6: a key longer than the block is hashed first.
  const std::string key(131, '\xaa');
  EXPECT_EQ(hex_lower(hmac_sha256(key, "Test Using Larger Than Block-Size Key - Hash Key First")),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

}  // namespace
}  // namespace corvane::net
