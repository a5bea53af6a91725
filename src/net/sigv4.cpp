/*
 * Signs an HTTP request with AWS Signature Version 4 and returns the headers that carry the
 * result. sign() builds a canonical text of the request, hashes it into a string to sign, and
 * signs that with a key derived step by step from the secret. Hashing and HMAC share one OpenSSL
 * digest context per thread, so one digest has to be finished before the next begins on that
 * thread. sigv4_uri_encode() is separate: sign() does not call it.
 */
#include "net/sigv4.hpp"

#include <algorithm>
#include <cstdio>
#include <vector>

#include <openssl/evp.h>

namespace corvane::net {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr char kHexUpper[] = "0123456789ABCDEF";

// Views the raw 32 bytes, not their hex, so that one HMAC can key the next. The array must outlive
// the view.
std::string_view bytes_view(const std::array<std::uint8_t, 32>& a) {
    return {reinterpret_cast<const char*>(a.data()), a.size()};
}

std::string_view trim(std::string_view s) {
    constexpr std::string_view ws = " \t\r\n\v\f";
    auto b = s.find_first_not_of(ws);
    // Blank text has no first kept character, and substr() would throw on npos. For "  a b ", b is
    // 2 and e is 4, giving "a b": inner spaces stay.
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

// "%Y%m%dT%H%M%SZ" of `t` in UTC.
std::string amz_timestamp(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    // floor rounds down even before 1970, where a cast would round toward zero, so the time within
    // the day is never negative.
    const auto secs = floor<seconds>(t);
    const auto day = floor<days>(secs);
    const year_month_day ymd{day};
    const hh_mm_ss hms{secs - day};
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d%02u%02u" "T%02d%02d%02dZ", int(ymd.year()), unsigned(ymd.month()),
                  unsigned(ymd.day()), int(hms.hours().count()), int(hms.minutes().count()),
                  int(hms.seconds().count()));
    return buf;
}

// Both members are views: the strings behind them must stay in place until the canonical text is
// built.
struct Entry {
    std::string_view name;
    std::string_view value;
};

}  // namespace

std::string hex_lower(std::span<const std::uint8_t> bytes) {
    std::string out(bytes.size() * 2, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // The high half of the byte comes first: 0x2f gives '2', then 'f'.
        out[2 * i] = kHex[bytes[i] >> 4];
        out[2 * i + 1] = kHex[bytes[i] & 0xF];
    }
    return out;
}

namespace {

// OpenSSL 3 looks an algorithm up by name on every one-shot call, which costs more than hashing a
// small request; the digest is fetched once and each thread keeps its own context.
const EVP_MD* sha256_md() {
    // Initialised once even when threads race here, and kept for the life of the process. If the
    // fetch fails, the built-in SHA-256 is used.
    static const EVP_MD* md = [] {
        const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        return fetched ? fetched : EVP_sha256();
    }();
    return md;
}

// One digest at a time: begin() restarts the context and drops what was added before, add() may be
// called repeatedly with consecutive pieces, and end() returns the digest by value, so it survives
// the next begin().
struct Sha256 {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Sha256() { EVP_MD_CTX_free(ctx); }

    void begin() { EVP_DigestInit_ex2(ctx, sha256_md(), nullptr); }
    void add(std::string_view data) { EVP_DigestUpdate(ctx, data.data(), data.size()); }
    void add(const std::uint8_t* data, std::size_t n) { EVP_DigestUpdate(ctx, data, n); }
    std::array<std::uint8_t, 32> end() {
        std::array<std::uint8_t, 32> out{};
        unsigned int len = 0;
        EVP_DigestFinal_ex(ctx, out.data(), &len);
        return out;
    }
};

Sha256& thread_sha256() {
    thread_local Sha256 h;
    return h;
}

std::array<std::uint8_t, 32> sha256(std::string_view data) {
    Sha256& h = thread_sha256();
    h.begin();
    h.add(data);
    return h.end();
}

}  // namespace

std::string sha256_hex(std::string_view data) { return hex_lower(sha256(data)); }

std::array<std::uint8_t, 32> hmac_sha256(std::string_view key, std::string_view data) {
    // RFC 2104 over SHA-256: a key longer than the 64-byte block is replaced by its digest.
    std::array<std::uint8_t, 64> block{};
    // This digest uses the same thread context, so it has to come before the begin() below. A
    // shorter key keeps the zeros of `block` as its padding.
    if (key.size() > block.size()) {
        const auto d = sha256(key);
        std::copy(d.begin(), d.end(), block.begin());
    } else {
        std::copy(key.begin(), key.end(), block.begin());
    }
    std::array<std::uint8_t, 64> pad;
    Sha256& h = thread_sha256();
    for (std::size_t i = 0; i < pad.size(); ++i) pad[i] = block[i] ^ 0x36;
    h.begin();
    h.add(pad.data(), pad.size());
    h.add(data);
    const auto inner = h.end();
    // The outer pass starts again from `block`, as `pad` now holds the inner mask.
    for (std::size_t i = 0; i < pad.size(); ++i) pad[i] = block[i] ^ 0x5c;
    h.begin();
    h.add(pad.data(), pad.size());
    h.add(inner.data(), inner.size());
    return h.end();
}

// Escapes each byte outside the unreserved set, but leaves '/' so that a path keeps its segments:
// "/a b" becomes "/a%20b". A '%' is escaped too, so text already encoded would be encoded twice.
std::string sigv4_uri_encode(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 4);
    // Unsigned, so that bytes from 0x80 up give a table index of 8 to 15 and not a negative one.
    for (unsigned char c : text) {
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '_' || c == '~' || c == '/';
        if (keep) {
            out.push_back(char(c));
        } else {
            out.push_back('%');
            out.push_back(kHexUpper[c >> 4]);
            out.push_back(kHexUpper[c & 0xF]);
        }
    }
    return out;
}

SigV4Headers SigV4Signer::sign(const SigV4Request& r) const {
    SigV4Headers out;
    out.x_amz_date = amz_timestamp(r.time);
    // The day alone, "20240305" of "20240305T070809Z". It goes into both the scope and the key,
    // which must agree.
    const std::string_view date = std::string_view(out.x_amz_date).substr(0, 8);
    out.x_amz_content_sha256 = sha256_hex(r.payload);

    // Lower-cased names of the caller's headers need storage of their own.
    std::vector<std::string> lowered;
    lowered.reserve(r.headers.size());
    std::vector<Entry> entries;
    entries.reserve(4 + r.headers.size());
    entries.push_back({"host", r.host});
    entries.push_back({"x-amz-content-sha256", out.x_amz_content_sha256});
    entries.push_back({"x-amz-date", out.x_amz_date});
    if (session_token) entries.push_back({"x-amz-security-token", *session_token});
    for (const auto& [name, value] : r.headers) {
        std::string low(name);
        for (char& c : low)
            if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        lowered.push_back(std::move(low));
    }
    // Views into `lowered` are taken only once it is full, since growth could move the strings and
    // leave the views dangling.
    for (std::size_t i = 0; i < r.headers.size(); ++i) entries.push_back({lowered[i], trim(r.headers[i].second)});
    // The canonical form wants headers in byte order of their lower-cased names, so "content-type"
    // goes before "host". Equal names keep the order they were added in.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });

    std::string signed_headers;
    std::string canonical;
    canonical.reserve(256 + r.path.size() + r.query.size());
    for (char c : r.method) canonical.push_back(c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c);
    canonical += '\n';
    // Path and query go in exactly as given: the caller must already have encoded them, and sorted
    // the query, as the service will when it checks the signature.
    canonical += r.path;
    canonical += '\n';
    canonical += r.query;
    canonical += '\n';
    for (const Entry& e : entries) {
        canonical += e.name;
        canonical += ':';
        canonical += e.value;
        canonical += '\n';
        if (!signed_headers.empty()) signed_headers += ';';
        signed_headers += e.name;
    }
    // Each header line ends in its own newline, so this one makes the empty line that separates
    // them from the list of names.
    canonical += '\n';
    canonical += signed_headers;
    canonical += '\n';
    canonical += out.x_amz_content_sha256;

    std::string scope;
    scope.reserve(date.size() + r.region.size() + r.service.size() + 16);
    scope += date;
    scope += '/';
    scope += r.region;
    scope += '/';
    scope += r.service;
    scope += "/aws4_request";

    std::string to_sign = "AWS4-HMAC-SHA256\n";
    to_sign += out.x_amz_date;
    to_sign += '\n';
    to_sign += scope;
    to_sign += '\n';
    to_sign += sha256_hex(canonical);

    const std::string secret = "AWS4" + secret_access_key;
    // Each HMAC keys the next, which ties the signing key to one day, region and service. The
    // order must match that of the scope.
    const auto k_date = hmac_sha256(secret, date);
    const auto k_region = hmac_sha256(bytes_view(k_date), r.region);
    const auto k_service = hmac_sha256(bytes_view(k_region), r.service);
    const auto k_signing = hmac_sha256(bytes_view(k_service), "aws4_request");
    const std::string signature = hex_lower(hmac_sha256(bytes_view(k_signing), to_sign));

    out.authorization.reserve(64 + access_key_id.size() + scope.size() + signed_headers.size() + signature.size());
    out.authorization += "AWS4-HMAC-SHA256 Credential=";
    out.authorization += access_key_id;
    out.authorization += '/';
    out.authorization += scope;
    out.authorization += ", SignedHeaders=";
    out.authorization += signed_headers;
    out.authorization += ", Signature=";
    out.authorization += signature;
    // Handed back for sending, as a token that is set was signed among the headers above.
    out.x_amz_security_token = session_token;
    return out;
}

}  // namespace corvane::net
