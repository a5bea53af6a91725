// What the loaders that talk HTTP share: one client per load with the loader's time-out, the
// status texts of error messages, query-value encoding, XML references in listing values, and a
// guard against paging that never ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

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

// `base` without its trailing "/" characters.
std::string_view trim_trailing_slashes(std::string_view base);

// Sends `request` and reads a JSON body: Http for transport failures and bodies that are not
// JSON; Other "{what} {status text}: {body}" for a status outside 200-299.
LoaderResult<nlohmann::json> get_json(const net::HttpClient& client, net::Request request, std::string_view what);

// The exclude list of the repository-files loaders when the caller gives none.
std::vector<std::string> default_exclude_paths();

// `text` with the five predefined XML entities (&amp; &lt; &gt; &quot; &apos;) and numeric
// references (&#38; &#x26;) replaced by their characters. Anything else, a malformed reference
// included, is kept as written.
std::string decode_xml_references(std::string_view text);

// Remembers the page cursors one load has sent; a cursor sent twice means the service would
// keep answering the same pages, and the load fails instead of looping.
class CursorGuard {
public:
    explicit CursorGuard(std::string what) : what_(std::move(what)) {}
    // Other "{what}: page cursor repeated" when `cursor` was already used in this load.
    LoaderResult<void> use(const std::string& cursor);

private:
    std::string what_;
    std::unordered_set<std::string> seen_;
};

}  // namespace corvane::loaders
