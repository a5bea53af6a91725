// AWS Signature Version 4 ("AWS4-HMAC-SHA256"): the authentication headers of a request to an AWS
// service, and the percent-encoding of a path piece.
//
// Signing is a pure function of what the caller passes: it reads no clock, no environment and no
// configuration, keeps no state, does no I/O and cannot fail. The caller gives the path and the
// query exactly as they are to be signed; nothing here encodes or normalises them. (Services other
// than S3 sign every path segment encoded once more than it is sent: that is the caller's to do,
// with `sigv4_uri_encode` over the sent path.)
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace corvane::net {

// One request as it will be sent. Borrowed: nothing in it is owned or changed by the signer.
struct SigV4Request {
    std::string_view method;   // upper-cased for signing
    std::string_view host;     // the Host header as the server sees it (":port" included when the URL has one)
    std::string_view path;     // the canonical URI, exactly as signed
    std::string_view query;    // the canonical query string, exactly as signed (empty for most calls)
    std::string_view payload;  // the exact body bytes
    // Further headers to sign, in the caller's order: names are lower-cased and values trimmed of
    // surrounding white space (inner runs are kept); a name given twice is signed twice.
    std::span<const std::pair<std::string_view, std::string_view>> headers;
    std::string_view region;
    std::string_view service;  // "bedrock", "s3", ...
    std::chrono::system_clock::time_point time;  // the signing instant (whole seconds are used)
};

struct SigV4Headers {
    std::string authorization;
    std::string x_amz_date;            // "%Y%m%dT%H%M%SZ"
    std::string x_amz_content_sha256;  // lowercase hex SHA-256 of the payload
    std::optional<std::string> x_amz_security_token;  // the session token, when the signer has one
};

struct SigV4Signer {
    std::string access_key_id;
    std::string secret_access_key;
    std::optional<std::string> session_token;  // signed as x-amz-security-token when present

    SigV4Headers sign(const SigV4Request& request) const;
};

// Percent-encoding of one path piece: ASCII letters, digits and "-._~/" are kept, every other byte
// becomes "%XX" (uppercase hex). "amazon.titan-embed-text-v2:0" gives "amazon.titan-embed-text-v2%3A0".
std::string sigv4_uri_encode(std::string_view text);

// HMAC over SHA-256 (RFC 2104).
std::array<std::uint8_t, 32> hmac_sha256(std::string_view key, std::string_view data);
// Lowercase hex of the SHA-256 of `data`.
std::string sha256_hex(std::string_view data);
// Lowercase hex of any bytes.
std::string hex_lower(std::span<const std::uint8_t> bytes);

}  // namespace corvane::net
