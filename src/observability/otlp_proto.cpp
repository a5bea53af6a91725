/*
 * Builds the protobuf wire bytes of a trace export request by appending to strings. Small helpers
 * write varints, tags and length-prefixed fields; the attribute and span encoders are composed
 * from them, and encode_export_request nests the results. A length comes before its payload on the
 * wire, so a nested message is first finished in a buffer of its own and only then copied into its
 * parent. The buffers of a message and its parent must therefore never be the same string.
 */
#include "observability/otlp_proto.hpp"

#include <cstring>

#include <fmt/core.h>

namespace corvane::observability {

std::string to_hex(const std::uint8_t* bytes, std::size_t n) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string s(n * 2, '0');
    for (std::size_t i = 0; i < n; ++i) {
        // High nibble first, so the byte 0xA7 becomes "a7" and leading zeros are kept.
        s[2 * i] = kDigits[bytes[i] >> 4];
        s[2 * i + 1] = kDigits[bytes[i] & 15];
    }
    return s;
}

bool is_zero(const SpanId& id) noexcept {
    for (auto b : id)
        if (b) return false;
    return true;
}

namespace {

enum Wire : std::uint32_t { Varint = 0, Fixed64 = 1, Len = 2, Fixed32 = 5 };

void varint(std::string& out, std::uint64_t v) {
    // Seven bits go into each byte, lowest group first, with the top bit set while more follow:
    // 300 becomes 0xAC 0x02. Zero skips the loop and still yields one byte; a full 64-bit value
    // takes ten.
    while (v >= 0x80) {
        out.push_back(static_cast<char>((v & 0x7F) | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<char>(v));
}

// The field number sits above the three wire-type bits: field 11 with Len is 11 * 8 + 2 = 90, a
// single byte. From field 16 on the tag takes two bytes.
void tag(std::string& out, std::uint32_t field, Wire w) { varint(out, (std::uint64_t(field) << 3) | w); }

void fixed64(std::string& out, std::uint32_t field, std::uint64_t v) {
    tag(out, field, Fixed64);
    char b[8];
    // Shifting fixes the little-endian order of the wire whatever the byte order of the host.
    for (int i = 0; i < 8; ++i) b[i] = static_cast<char>(v >> (8 * i));
    out.append(b, 8);
}

void bytes(std::string& out, std::uint32_t field, const void* p, std::size_t n) {
    tag(out, field, Len);
    varint(out, n);
    out.append(static_cast<const char*>(p), n);
}

void string_field(std::string& out, std::uint32_t field, std::string_view s) { bytes(out, field, s.data(), s.size()); }

// A nested message: written into `scratch` by `write`, then appended with its length. The
// scratch buffers are reused by depth so a request costs few allocations.
struct Writer {
    std::string scratch[4];

    template <class F>
    void message(std::string& out, std::uint32_t field, int depth, F&& write) {
        // `depth` must be 0 to 3. While `write` runs, a nested message needs another depth, since
        // this clear() would wipe the body being built; spans use 2 and their events 3.
        std::string& buf = scratch[depth];
        buf.clear();
        write(buf);
        tag(out, field, Len);
        varint(out, buf.size());
        out += buf;
    }
};

void any_value(std::string& out, const AttributeValue& v) {
    std::visit(
        [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::string>) {
                string_field(out, 1, x);
            } else if constexpr (std::is_same_v<T, bool>) {
                tag(out, 2, Varint);
                varint(out, x ? 1 : 0);
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                tag(out, 3, Varint);
                // The cast keeps the two's-complement bits, with no zigzag step, so -1 is sent as
                // ten bytes.
                varint(out, static_cast<std::uint64_t>(x));
            } else {
                // The one alternative left is double. Its bit pattern is copied out with memcpy,
                // then written low byte first like the other fixed64 fields.
                tag(out, 4, Fixed64);
                std::uint64_t bits;
                std::memcpy(&bits, &x, 8);
                char b[8];
                for (int i = 0; i < 8; ++i) b[i] = static_cast<char>(bits >> (8 * i));
                out.append(b, 8);
            }
        },
        v);
}

// KeyValue { key = 1; value = 2 (AnyValue) }, built without the scratch buffers (leaf level).
void key_value(std::string& out, std::uint32_t field, const KeyValue& kv) {
    std::string value;
    any_value(value, kv.value);
    std::string body;
    string_field(body, 1, kv.key);
    bytes(body, 2, value.data(), value.size());
    bytes(out, field, body.data(), body.size());
}

void span(Writer& w, std::string& out, const SpanData& s) {
    bytes(out, 1, s.trace_id.data(), s.trace_id.size());
    bytes(out, 2, s.span_id.data(), s.span_id.size());
    // A root span leaves the parent field out instead of sending eight zero bytes.
    if (!is_zero(s.parent_span_id)) bytes(out, 4, s.parent_span_id.data(), s.parent_span_id.size());
    string_field(out, 5, s.name);
    tag(out, 6, Varint);
    varint(out, 1);  // SPAN_KIND_INTERNAL
    fixed64(out, 7, s.start_unix_nano);
    fixed64(out, 8, s.end_unix_nano);
    for (const auto& kv : s.attributes) key_value(out, 9, kv);
    for (const auto& e : s.events) {
        w.message(out, 11, 3, [&](std::string& ev) {
            fixed64(ev, 1, e.time_unix_nano);
            string_field(ev, 2, e.name);
            for (const auto& kv : e.attributes) key_value(ev, 3, kv);
        });
    }
    if (s.status != StatusCode::Unset) {
        std::string st;
        tag(st, 3, Varint);
        // The enum's numeric value goes on the wire as it is (Ok 1, Error 2), so renumbering
        // StatusCode would change the output.
        varint(st, static_cast<std::uint64_t>(s.status));
        bytes(out, 15, st.data(), st.size());
    }
}

}  // namespace

void encode_export_request(std::string& out, const Resource& resource, std::span<const SpanData> spans) {
    Writer w;
    std::string resource_spans;
    // ResourceSpans.resource = 1
    {
        std::string res;
        for (const auto& kv : resource.attributes) key_value(res, 1, kv);
        bytes(resource_spans, 1, res.data(), res.size());
    }
    // ResourceSpans.scope_spans = 2
    {
        std::string scope_spans;
        std::string scope;
        string_field(scope, 1, kScopeName);
        bytes(scope_spans, 1, scope.data(), scope.size());
        // One scratch buffer serves the spans in turn: each is appended to scope_spans before the
        // next one clears it.
        for (const auto& s : spans) w.message(scope_spans, 2, 2, [&](std::string& body) { span(w, body, s); });
        bytes(resource_spans, 2, scope_spans.data(), scope_spans.size());
    }
    bytes(out, 1, resource_spans.data(), resource_spans.size());
}

}  // namespace corvane::observability
