// Native units of the network tools with no network: the host allowlist, the Gmail message and its
// encoding, the multipart framing, the OpenAI error rule, DuckDuckGo's result list and the schema
// texts the models see.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/json_write.hpp"
#include "tools/search/brave.hpp"
#include "tools/search/duckduckgo.hpp"
#include "tools/search/tavily.hpp"
#include "tools/utils/dalle.hpp"
#include "tools/utils/gmail_send.hpp"
#include "tools/utils/http_request.hpp"
#include "tools/utils/net_tool.hpp"
#include "tools/utils/tts.hpp"
#include "tools/utils/webhook.hpp"
#include "tools/utils/whisper.hpp"

namespace corvane::tools {
namespace {

using json = nlohmann::json;

TEST(HostAllowlist, Table) {
    // An entry admits its host and subdomains below a dot, so "api.good.test" passes and
    // "evilgood.test" does not. Without a port it admits other ports too; with one, the port must
    // match. Case counts, and a name in the user part, path, query or fragment is not the host.
    const std::vector<std::string> good{"good.test", "other.test:8443", "[::1]:9"};
    struct Case {
        std::string_view url;
        bool admitted;
    } cases[] = {
        {"https://good.test/x", true},           {"https://api.good.test/x", true},
        {"https://a.b.good.test:1/", true},      {"https://good.test.evil/", false},
        {"https://evilgood.test/", false},       {"https://GOOD.test/", false},
        {"https://x.test/good.test", false},     {"https://x.test/?u=good.test", false},
        {"https://good.test@x.test/", false},    {"https://x.test#good.test", false},
        {"https://other.test:8443/", true},      {"https://other.test/", false},
        {"http://[::1]:9/", true},               {"http://[::1]:10/", false},
        {"not a url", false},
    };
    for (const Case& c : cases) EXPECT_EQ(host_allowed(c.url, good), c.admitted) << c.url;
    // An empty list admits everything, even text that is no URL. An empty entry in the list does
    // the same, as the next line shows.
    EXPECT_TRUE(host_allowed("not a url", {}));
    EXPECT_TRUE(host_allowed("not a url", {"x", ""}));
    EXPECT_TRUE(host_allowed("https://other.test:443/", {"other.test:443"}));  // the scheme's default port
}

// Full case mapping can change the length: one sharp s becomes "SS", and the two-byte dotless i
// becomes the single ASCII byte "I". Callers cannot convert in place or assume an equal size.
TEST(UnicodeUpper, Full) {
    EXPECT_EQ(unicode_upper("get"), "GET");
    EXPECT_EQ(unicode_upper("stra\u00dfe"), "STRASSE");
    EXPECT_EQ(unicode_upper("\u0131"), "I");
}

TEST(Gmail, MessageAndEncoding) {
    // An empty string still writes its header line, seen as "Cc: ", while the nullopt field writes
    // none. Header lines end in CRLF, and the line break inside the body is left as it is.
    GmailMessage m{"me", "a@x", "Hi", "line\nnext", std::string(), std::nullopt, std::string("r")};
    EXPECT_EQ(gmail_message_text(m),
              "From: me\r\nTo: a@x\r\nCc: \r\nReply-To: r\r\nSubject: Hi\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; "
              "charset=UTF-8\r\nContent-Transfer-Encoding: 7bit\r\n\r\nline\nnext");
    // The URL alphabet has "-" and "_" in place of "+" and "/", and no "=" is added. The bytes FB
    // FF split into 62, 63 and 60, which gives "-_8".
    struct Case {
        std::string_view in, out;
    } cases[] = {{"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"\xfb\xff", "-_8"}, {"\xff\xfe\xfd\xfc", "__79_A"}};
    for (const Case& c : cases) EXPECT_EQ(base64url_unpadded(c.in), c.out);
}

TEST(Whisper, NamesAndFraming) {
    // The name is what follows the last slash. The type comes from the ending in either case, and
    // a name without a dot is taken as its own ending, so "ogg" is audio. A name that is not valid
    // UTF-8 is replaced by "audio" and loses its type, even with ".mp3" at its end.
    struct Case {
        std::string_view path, name, type;
    } cases[] = {
        {"/a/b/x.MP3", "x.MP3", "audio/mpeg"}, {"x.tar.bak", "x.tar.bak", "application/octet-stream"},
        {"ogg", "ogg", "audio/ogg"},          {"dir/.flac", ".flac", "audio/flac"},
        {"/a/\xff\xfe.mp3", "audio", "application/octet-stream"}, {"/a/", "", "application/octet-stream"},
        {"m.mpga", "m.mpga", "audio/mpeg"},   {"v.MP4", "v.MP4", "audio/mp4"},
    };
    for (const Case& c : cases) {
        UploadName n = upload_name(c.path);
        EXPECT_EQ(n.file_name, c.name) << c.path;
        EXPECT_EQ(n.content_type, c.type) << c.path;
    }
    const std::string b = multipart_boundary();
    // The fixed prefix has 18 characters and 32 hex digits follow. The search below starts at 18
    // to check only those digits.
    ASSERT_EQ(b.size(), 18u + 32u);
    EXPECT_TRUE(b.starts_with("----corvanewhisper"));
    EXPECT_EQ(b.find_first_not_of("0123456789abcdef", 18), std::string::npos);
    // The frame takes pointers to these optionals. An unset one leaves its part out, so "language"
    // is missing from the tail, while an empty one still writes a part with an empty body, as
    // "prompt" does.
    const std::optional<std::string> model = "whisper-1", none, empty = "";
    // The file's bytes belong between head and tail, so the head ends with a blank line and the
    // tail starts with the CRLF that closes the data. Quotes and line breaks in the file name are
    // percent-encoded; otherwise they would end the quoted value or the header line.
    MultipartFrame f = multipart_frame("B", UploadName{"a\"b\r\n.wav", "audio/wav"}, {{"model", &model}, {"language", &none}, {"prompt", &empty}});
    EXPECT_EQ(f.head, "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a%22b%0D%0A.wav\"\r\nContent-Type: audio/wav\r\n\r\n");
    EXPECT_EQ(f.tail,
              "\r\n--B\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\nwhisper-1\r\n"
              "--B\r\nContent-Disposition: form-data; name=\"prompt\"\r\n\r\n\r\n--B--\r\n");
}

TEST(OpenAiError, MessageRule) {
    // The message is taken only if the whole body parses and the error is an object with a text
    // message. A numeric code, a missing message or trailing characters give back the body
    // unchanged. Bytes that are not UTF-8 become U+FFFD.
    struct Case {
        std::string_view body, message;
    } cases[] = {
        {R"({"error":{"message":"M","code":null}})", "M"},
        {R"( {"error":{"message":"M","code":"x","type":"t"},"more":1} )", "M"},
        {R"({"error":{"message":"M","code":3}})", R"({"error":{"message":"M","code":3}})"},
        {R"({"error":{"code":null}})", R"({"error":{"code":null}})"},
        {R"({"error":"M"})", R"({"error":"M"})"},
        {R"({"error":{"message":"M"}} x)", R"({"error":{"message":"M"}} x)"},
        {"bad \xff gateway", "bad \uFFFD gateway"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(openai_error_message(c.body), c.message) << c.body;
}

TEST(DuckDuckGo, ResultList) {
    const json answer = json::parse(R"({
        "Heading": "", "AbstractText": "abs", "AbstractURL": "https://a",
        "RelatedTopics": [{"FirstURL": "u1", "Text": "t1 - s1"}, {"Topics": [{"FirstURL": "u2", "Text": "t2"},
                          {"FirstURL": "u3", "Text": "t3"}]}, {"FirstURL": "u4", "Text": "t4"}]})");
    const json all = search::duckduckgo_results(answer, 20);
    // The abstract comes first, then the topics in order with the nested group flattened in place:
    // 1 + 1 + 2 + 1 = 5. "t1 - s1" is split at " - " into title and snippet.
    ASSERT_EQ(all.size(), 5u);
    EXPECT_EQ(all[0], (json{{"title", ""}, {"url", "https://a"}, {"snippet", "abs"}}));  // an empty Heading stays
    EXPECT_EQ(all[1], (json{{"title", "t1"}, {"url", "u1"}, {"snippet", "s1"}}));
    EXPECT_EQ(search::duckduckgo_results(answer, 3).size(), 3u);
    // The limit counts flattened results, so it can cut inside a nested group: the third result is
    // u2, and u3 is left out.
    EXPECT_EQ(search::duckduckgo_results(answer, 3)[2]["url"], "u2");
    // An answer that is not an object gives an empty list, not an error.
    EXPECT_EQ(search::duckduckgo_results(json::array(), 5), json::array());
}

TEST(Schemas, TextsTheModelsSee) {
    // The methods appear in the description in the order they are configured here, not sorted.
    auto http = HttpRequestTool::create(HttpRequestConfig{{"POST", "GET"}, {}, std::chrono::seconds(1)});
    ASSERT_TRUE(http);
    EXPECT_EQ((*http)->schema().description,
              "Make an HTTP request. Allowed methods: POST, GET. Returns {status, headers, body}. Body is parsed as JSON "
              "when possible.");
    // The property has no "type", which in JSON Schema leaves the value open to any JSON.
    EXPECT_EQ(core::json_dump((*http)->schema().parameters.get()["properties"]["body"]),
              R"({"description":"Optional JSON request body (for POST/PUT/PATCH)."})");
    auto tts = TtsAudioTool::create(TtsConfig("k"));
    auto dalle = DalleImageTool::create(DalleConfig("k"));
    auto whisper = WhisperTranscribeTool::create(WhisperConfig("k"));
    ASSERT_TRUE(tts && dalle && whisper);
    // The lengths pin long texts without repeating them. An edit that changes the length of a
    // description has to change its number here too.
    EXPECT_EQ((*tts)->schema().description.size(), 457u);
    EXPECT_EQ((*dalle)->schema().description.size(), 431u);
    EXPECT_EQ((*whisper)->schema().description.size(), 291u);
    // The bounds are written as 4.0 and 0.25, while the image count below is the integer 10; the
    // exact output is part of the check.
    EXPECT_EQ(core::json_dump((*tts)->schema().parameters.get()["properties"]["speed"]),
              R"({"maximum":4.0,"minimum":0.25,"type":"number"})");
    EXPECT_EQ(core::json_dump((*dalle)->schema().parameters.get()["properties"]["n"]["maximum"]), "10");
    auto brave = search::BraveSearchTool::create({"k", "http://x", std::chrono::seconds(1)});
    ASSERT_TRUE(brave);
    EXPECT_EQ(core::json_dump((*brave)->schema().parameters.get()),
              R"({"properties":{"max_results":{"default":5,"description":"Max number of results to return (default 5, max 20).","type":"integer"},"query":{"description":"Search query.","type":"string"}},"required":["query"],"type":"object"})");
    auto hook = WebhookTool::create({"http://x", WebhookPreset::Generic, "n", "d", std::chrono::seconds(1)});
    ASSERT_TRUE(hook);
    EXPECT_EQ((*hook)->schema().parameters.get()["properties"].size(), 1u);
    EXPECT_EQ((*hook)->name(), "n");
}

TEST(Webhook, RedactsTheUrl) {
    // If the full URL occurs in the text, all of it is replaced, host included.
    EXPECT_EQ(redact_url_secrets("https://hooks.test/services/T/B/xyz: refused", "https://hooks.test/services/T/B/xyz"),
              "[redacted]: refused");
    // The text lacks the query, so the full URL is not found. The path alone is then replaced, and
    // scheme, host and port stay readable.
    EXPECT_EQ(redact_url_secrets("http://h:1/p/secret: no", "http://h:1/p/secret?t=abcd"), "http://h:1[redacted]: no");
    // A password written unencoded with a '/': the path still starts after the host.
    EXPECT_EQ(redact_url_secrets("https://***@hooks.test/services/T/B/xyz: refused",
                                 "https://u:pw/x@hooks.test/services/T/B/xyz"),
              "https://***@hooks.test[redacted]: refused");
}

}  // namespace
}  // namespace corvane::tools
