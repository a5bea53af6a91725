/*
 * Loads text objects from an S3 bucket by alternating signed listing requests with one signed GET
 * per object that passes the filters. Listing pages are scanned as plain text for their tags
 * rather than parsed as XML, and each entry is checked by size, path and extension before its body
 * is streamed under a byte limit. A continuation token carries the listing to the next page until
 * the service reports no more or enough documents exist. Objects that answer with an error status,
 * run too long or are not UTF-8 are skipped, while a transport failure ends the whole load with an
 * error.
 */
#include "loaders/s3.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/trace.hpp"
#include "core/utf8.hpp"
#include "loaders/net_common.hpp"
#include "net/sigv4.hpp"

namespace corvane::loaders {
namespace {

constexpr std::string_view kTarget = "corvane_loaders::s3";

// "+"? digits, within 64 bits; anything else gives 0.
std::uint64_t parse_size(std::string_view s) {
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty()) return 0;
    std::uint64_t v = 0;
    for (const char c : s) {
        if (c < '0' || c > '9') return 0;
        const std::uint64_t d = std::uint64_t(c - '0');
        // Tests for overflow before multiplying. With v = 1844674407370955161 the digit 5 still
        // fits and gives exactly UINT64_MAX, but for the digit 6 the quotient is
        // 1844674407370955160, so the result is 0.
        if (v > (UINT64_MAX - d) / 10) return 0;
        v = v * 10 + d;
    }
    return v;
}

// The first <tag>…</tag> block at or after `from`: [inner start, inner end) and the position
// after the closing tag.
struct Block {
    std::size_t begin, end, next;
};
std::optional<Block> find_block(std::string_view text, std::string_view open, std::string_view close,
                                std::size_t from) {
    const std::size_t o = text.find(open, from);
    if (o == std::string_view::npos) return std::nullopt;
    // The search for the closing tag starts after the opening one, so a stray closing tag earlier
    // in the text cannot produce a block whose end lies before its begin.
    const std::size_t c = text.find(close, o + open.size());
    if (c == std::string_view::npos) return std::nullopt;
    return Block{o + open.size(), c, c + close.size()};
}

std::string_view trim_ascii(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// `host`, `path` and `query` must be the same pieces `url` was built from, since the signature
// covers them and the server computes it again from the request it receives.
net::Request signed_get(const S3LoaderConfig& config, const std::string& url, std::string_view host,
                        std::string_view path, std::string_view query) {
    net::Request r = net::Request::get(url);
    for (auto& [name, value] : s3_sign_get(config, host, path, query, config.region)) {
        // Decided before the name is moved into the header call below; these two values are the
        // ones marked sensitive.
        const bool sensitive = name == "authorization" || name == "x-amz-security-token";
        r.header(std::move(name), std::move(value), sensitive);
    }
    return r;
}

// The outcome of one GET that got an answer. An error status is carried here as a value, so the
// caller can skip that object; transport errors travel as the unexpected side of the result
// instead.
struct FetchedObject {
    std::uint16_t status = 0;
    std::string body;
    bool over_limit = false;  // more bytes came than the limit: the body is not kept
    bool success() const { return status >= 200 && status <= 299; }
};

// An object's body, read only up to `limit` bytes: the listed size is the service's claim, and a
// body that runs past it is dropped as soon as it does instead of being held whole.
LoaderResult<FetchedObject> fetch_object(const net::HttpClient& client, net::Request request, std::uint64_t limit) {
    auto stream = client.stream(std::move(request));
    if (!stream) return std::unexpected(send_error("s3 get", stream.error()));
    FetchedObject out;
    out.status = stream->status();
    if (!out.success()) return out;  // skipped: its body is not needed
    for (;;) {
        auto piece = stream->next();
        if (!piece) return std::unexpected(send_error("s3 get", piece.error()));
        if (!*piece) return out;
        // Compares the piece with the room left rather than adding sizes, which could wrap for a
        // huge limit. With a limit of 10 and 8 bytes held, a piece of 2 fits exactly and a piece
        // of 3 sets over_limit.
        if ((**piece).size() > limit - std::min<std::uint64_t>(limit, out.body.size())) {
            out.over_limit = true;
            out.body.clear();
            return out;  // dropping the stream ends the transfer
        }
        out.body += **piece;
    }
}

}  // namespace

std::string s3_uri_encode(std::string_view text) { return percent_encode(text); }

// Matches the bare tag only: an opening tag with attributes is not found. The text comes back with
// its XML references still encoded, so callers that need the real value decode it themselves.
std::optional<std::string> xml_tag_text(std::string_view text, std::string_view tag) {
    const std::string open = fmt::format("<{}>", tag), close = fmt::format("</{}>", tag);
    auto b = find_block(text, open, close, 0);
    if (!b) return std::nullopt;
    return std::string(text.substr(b->begin, b->end - b->begin));
}

std::vector<std::pair<std::string, std::string>> s3_sign_get(const S3LoaderConfig& config, std::string_view host,
                                                             std::string_view path, std::string_view query,
                                                             std::string_view region) {
    // The session token goes to the signer here and is also sent as a header below when there is
    // one.
    const net::SigV4Signer signer{config.access_key_id, config.secret_access_key, config.session_token};
    const net::SigV4Headers h = signer.sign(net::SigV4Request{.method = "GET",
                                                               .host = host,
                                                               .path = path,
                                                               .query = query,
                                                               .payload = {},
                                                               .headers = {},
                                                               .region = region,
                                                               .service = "s3",
                                                               .time = std::chrono::system_clock::now()});
    std::vector<std::pair<std::string, std::string>> out;
    out.reserve(5);
    out.emplace_back("host", std::string(host));
    out.emplace_back("x-amz-content-sha256", h.x_amz_content_sha256);
    out.emplace_back("x-amz-date", h.x_amz_date);
    out.emplace_back("authorization", h.authorization);
    if (config.session_token) out.emplace_back("x-amz-security-token", *config.session_token);
    return out;
}

LoaderResult<Documents> load_s3(const S3LoaderConfig& config) {
    auto client = make_named_client(config.timeout, "s3");
    if (!client) return std::unexpected(std::move(client.error()));

    const std::string base = config.base_url ? *config.base_url : fmt::format("https://s3.{}.amazonaws.com", config.region);
    // A view into `base`, which therefore has to outlive every request made below.
    std::string_view host = base;
    while (host.starts_with("https://")) host.remove_prefix(8);
    while (host.starts_with("http://")) host.remove_prefix(7);
    host = host.substr(0, host.find('/'));
    const std::string bucket_path = "/" + config.bucket;
    // Clamped to 1 through 1000, the most keys S3 returns per listing page: max_files of 0 asks
    // for 1, 500 for 500 and 5000 for 1000.
    const std::size_t page_size = std::min<std::size_t>(std::max<std::size_t>(config.max_files, 1), 1000);

    Documents docs;
    // Objects filtered out by the caller's options make no document, so progress here is the
    // listing moving on: keys come in ascending order, each page after the one before.
    PagingGuard paging("s3 list");
    std::size_t advanced = 0;
    std::string last_key;
    std::optional<std::string> token;
    for (;;) {
        std::vector<std::string> params;
        params.push_back("list-type=2");
        params.push_back(fmt::format("max-keys={}", page_size));
        if (config.prefix) params.push_back("prefix=" + s3_uri_encode(*config.prefix));
        if (token) params.push_back("continuation-token=" + s3_uri_encode(*token));
        // Signature Version 4 signs the query with its parameters in sorted order. Sorting here
        // lets one string serve for both the URL and the signature: continuation-token, list-type,
        // max-keys, prefix.
        std::sort(params.begin(), params.end());
        std::string query;
        for (const auto& p : params) {
            if (!query.empty()) query += '&';
            query += p;
        }
        auto listed = send_checked(*client, signed_get(config, base + bucket_path + "?" + query, host, bucket_path, query), "s3 list");
        if (!listed) return std::unexpected(std::move(listed.error()));
        const std::string body = core::utf8_lossy(listed->body);

        std::size_t at = 0;
        // The cap is tested before each entry, so once enough documents exist the rest of the page
        // is neither examined nor fetched.
        while (docs.size() < config.max_files) {
            auto block = find_block(body, "<Contents>", "</Contents>", at);
            if (!block) break;
            // Moved on before any of the `continue` statements below, so a skipped entry is not
            // found again.
            at = block->next;
            const std::string_view item = std::string_view(body).substr(block->begin, block->end - block->begin);

            auto raw_key = xml_tag_text(item, "Key");
            if (!raw_key || raw_key->empty()) continue;
            const std::string key = decode_xml_references(*raw_key);
            if (key.empty()) continue;
            // Counted before the filters, so a page whose objects are all filtered out still shows
            // progress. Keys a and b raise the count to 2; a page repeating them adds nothing.
            if (key > last_key) {
                last_key = key;
                ++advanced;
            }
            const auto size_text = xml_tag_text(item, "Size");
            // A missing or malformed size becomes 0 and passes the size filter below; the limit
            // given to fetch_object still bounds what is read.
            const std::uint64_t size = size_text ? parse_size(*size_text) : 0;
            const auto modified = xml_tag_text(item, "LastModified");
            const std::string last_modified = modified ? decode_xml_references(*modified) : std::string();
            std::string etag;
            if (auto e = xml_tag_text(item, "ETag")) {
                etag = decode_xml_references(*e);
                const std::size_t first = etag.find_first_not_of('"');
                // Strips the quotes around the value. For "abc" in quotes, the first other
                // character is at 1 and the last at 3, so 3 characters are kept; a value made only
                // of quotes becomes empty.
                etag = first == std::string::npos ? std::string() : etag.substr(first, etag.find_last_not_of('"') - first + 1);
            }

            // This and the next two filters need only the listing, so a rejected object costs no
            // request.
            if (size > config.max_file_size_bytes) continue;
            if (std::any_of(config.exclude_paths.begin(), config.exclude_paths.end(),
                            [&](const std::string& x) { return key.find(x) != std::string::npos; }))
                continue;
            if (!has_extension(key, config.extensions)) continue;

            // The encoded path is used for both the URL and the signature, while the filters, the
            // id and the metadata use the decoded key.
            const std::string object_path = bucket_path + "/" + percent_encode_segments(key);
            net::Request get = signed_get(config, base + object_path, host, object_path, {});
            // S3 keys may hold "." and ".." segments: the path is sent as built and signed.
            get.path_as_is = true;
            auto got = fetch_object(*client, std::move(get), config.max_file_size_bytes);
            if (!got) return std::unexpected(std::move(got.error()));
            if (!got->success()) {
                core::trace::event(core::trace::Level::Warn, kTarget, "s3 get failed; skipping",
                                   {{"key", key}, {"status", std::uint64_t(got->status)}});
                continue;
            }
            if (got->over_limit) continue;  // as an object listed over the limit
            // Object bodies are checked strictly, unlike the listing, which is converted lossily:
            // a binary object is skipped rather than turned into damaged text.
            if (!core::utf8_valid(got->body)) {
                core::trace::event(core::trace::Level::Debug, kTarget, "s3: non-UTF-8 object, skipping", {{"key", key}});
                continue;
            }
            core::Document d;
            d.id = fmt::format("s3://{}/{}", config.bucket, key);
            d.content = std::move(got->body);
            nlohmann::json meta = nlohmann::json::object();
            meta["key"] = key;
            // The size as listed, not the length of the body received, so it is 0 when the listing
            // gave no usable number.
            meta["size"] = size;
            meta["last_modified"] = last_modified;
            meta["etag"] = etag;
            meta["bucket"] = config.bucket;
            meta["source"] = *d.id;
            d.metadata = std::move(meta);
            docs.push_back(std::move(d));
        }

        const auto truncated = xml_tag_text(body, "IsTruncated");
        // Anything but "true", in any case and with surrounding blanks ignored, ends the listing,
        // as does reaching the cap.
        if (!truncated || !net::iequals(trim_ascii(*truncated), "true") || docs.size() >= config.max_files) break;
        auto next = xml_tag_text(body, "NextContinuationToken");
        if (!next) break;
        // Decoded from XML here and percent-encoded again when the next query is built; without
        // the decoding, an escaped character would be sent back as a different token.
        token = decode_xml_references(*next);
        // An error from either guard check ends the load, and the documents gathered so far are
        // not returned.
        if (auto more = paging.next_page(advanced); !more) return std::unexpected(std::move(more.error()));
        if (auto used = paging.use_cursor(*token); !used) return std::unexpected(std::move(used.error()));
    }
    return docs;
}

}  // namespace corvane::loaders
