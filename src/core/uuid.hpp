// UUIDs: random (version 4) and name-based with SHA-1 (version 5), read from any of the four
// usual text forms and written as 36 lowercase hexadecimal digits with hyphens (8-4-4-4-12).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::core {

using Uuid = std::array<std::uint8_t, 16>;

// A random UUID (version 4, variant 10) from the system's cryptographic generator.
Uuid uuid_v4();
// The name-based UUID (version 5, variant 10) of `name` in `namespace_id`.
Uuid uuid_v5(const Uuid& namespace_id, std::string_view name);

// Reads the hyphenated form (8-4-4-4-12), the 32 digits without hyphens, the hyphenated form in
// braces and the "urn:uuid:" form; digits of either case. Anything else gives nothing.
std::optional<Uuid> parse_uuid(std::string_view text);
// Lowercase hyphenated form.
std::string uuid_text(const Uuid& id);

inline std::string uuid_v4_text() { return uuid_text(uuid_v4()); }

}  // namespace corvane::core
