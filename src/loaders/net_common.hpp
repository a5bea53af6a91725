// What the loaders that talk HTTP share: one client per load with the loader's time-out, the
// status texts of error messages, query-value encoding, XML references in listing values, and a
// guard against paging that never ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <deque>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/parsed_json.hpp"
#include "loaders/limits.hpp"
#include "loaders/loader.hpp"
#include "net/http.hpp"

namespace corvane::loaders {

// Client options whose only setting is the whole-request time-out (a time-out too long to count
// in nanoseconds means none).
net::ClientOptions client_options(std::chrono::seconds timeout);
// A fresh client with `client_options`. Failure: Http.
LoaderResult<net::HttpClient> make_client(std::chrono::seconds timeout);

// Http with the client's text.
LoaderError http_error(const net::HttpError& e);

// Query-value encoding: ASCII letters, digits and "-._~" are copied, every other UTF-8 byte
// becomes "%XX" (upper-case hex). A blank gives %20, "é" gives %C3%A9.
std::string percent_encode(std::string_view text);

// application/x-www-form-urlencoded value: ASCII letters, digits and "*-._" copied, a blank as
// "+", every other UTF-8 byte "%XX".
std::string form_encode(std::string_view text);

// Standard base64 with "=" padding (for Basic authorization values).
std::string base64_encode(std::string_view bytes);

// One URL path segment made of a value a service listed (an id, a key, a file path): as
// `percent_encode`, and "." or ".." with their dots as "%2E", so that neither the HTTP client nor
// a server resolves it against the segments before it.
std::string path_segment(std::string_view value);

// `path_segment` of each "/"-separated segment of `path`, the "/" kept.
std::string percent_encode_path(std::string_view path);
// `percent_encode` of each "/"-separated segment, the "/" kept and dot segments left as they are
// (for a path sent exactly as built, such as a signed S3 object key).
std::string percent_encode_segments(std::string_view path);

// `url` as a document's address: without its user info when that holds a password (the user info
// curl reads, which the page was fetched by; where curl cannot read `url`, nothing was fetched and
// the error texts' reading is used), since credentials are no part of what the address names; else
// exactly as written (a user name alone stays, and every other byte).
std::string address_without_password(std::string_view url);

// `base` without its trailing "/" characters.
std::string_view trim_trailing_slashes(std::string_view base);

// Sends `request`; Http with the client's text for transport failures.
LoaderResult<net::Response> send_request(const net::HttpClient& client, net::Request request);

// Other "{what} {status text}: {body}" for an answer whose status is outside 200-299.
LoaderError status_error(std::string_view what, std::uint16_t status, std::string_view body);

// True when no array or object in the JSON text `body` nests deeper than `limit` levels.
bool json_nesting_within(std::string_view body, std::size_t limit);

// A body as JSON: Http "error decoding response body: nesting deeper than 512 levels" past
// kMaxJsonDepth, Http "error decoding response body: not valid JSON" when it is not, and with
// `want_array` Http "error decoding response body: expected a JSON array" for any other value.
// The value frees itself without allocating (see core/parsed_json.hpp): a page that runs the
// heap out while it is parsed or read ends in bad_alloc, not in the end of the process.
LoaderResult<core::ParsedJson> parse_json_body(std::string_view body, bool want_array = false);

// Sends `request` and reads a JSON body: Http for transport failures and bodies that are not
// JSON (or, with `want_array`, not an array); Other "{what} {status text}: {body}" for a status
// outside 200-299.
LoaderResult<core::ParsedJson> get_json(const net::HttpClient& client, net::Request request, std::string_view what,
                                        bool want_array = false);

// Other "{what} send: {text}" for a request that failed before an answer came (status 0), else
// Other "{what} read: {text}".
LoaderError send_error(std::string_view what, const net::HttpError& e);

// Sends `request`: Other "{what} send/read: ..." for transport failures (`send_error`), Other
// "{what} {status}: {body}" (the bare number) for a status outside 200-299.
LoaderResult<net::Response> send_checked(const net::HttpClient& client, net::Request request, std::string_view what);

// `send_checked`, then the body as JSON: Other "{what} parse: {parser's text}" when it is not
// (or nests deeper than kMaxJsonDepth).
LoaderResult<core::ParsedJson> send_for_json(const net::HttpClient& client, net::Request request, std::string_view what);

// A fresh client with `client_options`. Failure: Other "{what} build: {text}".
LoaderResult<net::HttpClient> make_named_client(std::chrono::seconds timeout, std::string_view what);

// The string member `key` of an object, or nullptr (not an object, absent, not a string).
const std::string* string_member(const nlohmann::json& o, const char* key);
// The string member `key` of an object, or "" (not an object, absent, not a string).
std::string text_or_empty(const nlohmann::json& o, const char* key);
// `text_or_empty` of the member `member` of the member `key` of an object ("" when `o` is not
// an object or has no `key`).
std::string nested_text(const nlohmann::json& o, const char* key, const char* member);
// A signed integer member, or nullopt (not an object, absent, not an integer, or beyond the
// signed range).
std::optional<std::int64_t> int_member(const nlohmann::json& o, const char* key);

// An issue tracker's document text: "# {key} {title}\n", then "\n{description}\n" when there is
// a description.
std::string issue_content(std::string_view key, std::string_view title, std::string_view description);

// The exclude list of the repository-files loaders when the caller gives none.
std::vector<std::string> default_exclude_paths();

// True when `path` contains one of the non-empty entries of `exclude` (empty entries never match).
bool excluded_path(std::string_view path, const std::vector<std::string>& exclude);

// True when `extensions` is empty or `path`, ASCII letters lowered, ends with one of them.
bool has_extension(std::string_view path, const std::vector<std::string>& extensions);

// `text` with the five predefined XML entities (&amp; &lt; &gt; &quot; &apos;) and numeric
// references (&#38; &#x26;) replaced by their characters. Anything else, a malformed reference
// included, is kept as written.
std::string decode_xml_references(std::string_view text);

// Bounds one paging loop of a load: a service that keeps answering with another page (a fresh
// cursor, or a full page) and nothing usable would otherwise be followed for ever.
class PagingGuard {
public:
    // `service` names the loop in errors ("slack conversations.history"); `limit` is the most
    // documents the caller asked for, if any, and `page_size` the most one page can give.
    explicit PagingGuard(std::string service, std::optional<std::size_t> limit = std::nullopt,
                         std::size_t page_size = 100);
    // Call before asking for the next page, with the count of documents (or other units of
    // progress) the loop has made so far. Other "{service}: paging did not end: ..." after
    // kMaxBarrenPages pages in a row that made none, or with a limit, after more pages than
    // kPageSlackFactor times what the limit needs at full pages (plus kMaxBarrenPages).
    LoaderResult<void> next_page(std::size_t made);
    // Call before sending `cursor`: Other "{service}: page cursor longer than 65536 bytes", or
    // Other "{service}: page cursor repeated" when it is one of the latest cursors sent.
    LoaderResult<void> use_cursor(const std::string& cursor);

private:
    std::string service_;
    std::size_t max_pages_;
    std::size_t pages_ = 0;
    std::size_t barren_ = 0;
    std::size_t made_ = 0;
    std::deque<std::string> recent_;
};

}  // namespace corvane::loaders
