/*
 * Converts values of an already parsed nlohmann JSON tree into C++ strings, u32 and f32, and reads
 * them by key out of one object. JsonFields::of checks once that the value is an object and keeps
 * a pointer to it; the typed getters then look a key up through find or required and hand the
 * value to the matching json_to_ function. Failures travel back as a JsonError in the result, and
 * the JSON being read is not changed.
 */
#include "core/json_fields.hpp"

#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json_read.hpp"

namespace corvane::core {

JsonError json_invalid_type(const nlohmann::json& found, std::string_view expected) {
  return JsonError{fmt::format("invalid type: {}, expected {}", describe_json_value(found), expected)};
}

JsonResult<std::string> json_to_string(const nlohmann::json& v, std::string_view expected) {
  if (!v.is_string()) return std::unexpected(json_invalid_type(v, expected));
  return v.get_ref<const std::string&>();
}

JsonResult<uint32_t> json_to_u32(const nlohmann::json& v) {
  // Unsigned must be tested first, because is_number_integer is also true for unsigned values, and
  // one above the int64_t range would turn negative there. 4294967295 passes here, 4294967296
  // fails as an invalid value.
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    if (u <= std::numeric_limits<uint32_t>::max()) return static_cast<uint32_t>(u);
    return std::unexpected(JsonError{fmt::format("invalid value: integer `{}`, expected u32", u)});
  }
  // Values built in code from a signed int land here even when they are not negative, so 5 is
  // accepted and -1 is not. A float such as 1.0 falls through to the wrong-type error.
  if (v.is_number_integer()) {
    const auto i = v.get<int64_t>();
    if (i >= 0 && i <= static_cast<int64_t>(std::numeric_limits<uint32_t>::max())) {
      return static_cast<uint32_t>(i);
    }
    return std::unexpected(JsonError{fmt::format("invalid value: integer `{}`, expected u32", i)});
  }
  return std::unexpected(json_invalid_type(v, "u32"));
}

JsonResult<float> json_to_f32(const nlohmann::json& v) {
  if (v.is_number_unsigned()) return static_cast<float>(v.get<uint64_t>());
  if (v.is_number_integer()) return static_cast<float>(v.get<int64_t>());
  if (v.is_number_float()) return static_cast<float>(v.get<double>());
  return std::unexpected(json_invalid_type(v, "f32"));
}

JsonResult<JsonFields> JsonFields::of(const nlohmann::json& v, std::string_view record) {
  if (!v.is_object()) return std::unexpected(json_invalid_type(v, record));
  return JsonFields(v);
}

const nlohmann::json* JsonFields::find(std::string_view key) const {
  // get_ref throws if the value isn't an object. The check in of() rules that out, provided the
  // value isn't given another type afterwards.
  const auto& obj = v_->get_ref<const nlohmann::json::object_t&>();
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &it->second;
}

JsonResult<const nlohmann::json*> JsonFields::required(std::string_view key) const {
  if (const auto* v = find(key)) return v;
  return std::unexpected(JsonError{fmt::format("missing field `{}`", key)});
}

JsonResult<std::string> JsonFields::string(std::string_view key) const {
  auto v = required(key);
  if (!v) return std::unexpected(std::move(v.error()));
  return json_to_string(**v);
}

JsonResult<std::optional<std::string>> JsonFields::opt_string(std::string_view key) const {
  const auto* v = find(key);
  if (!v || v->is_null()) return std::optional<std::string>{};
  auto s = json_to_string(*v);
  if (!s) return std::unexpected(std::move(s.error()));
  return std::optional<std::string>{std::move(*s)};
}

JsonResult<uint32_t> JsonFields::u32(std::string_view key) const {
  auto v = required(key);
  if (!v) return std::unexpected(std::move(v.error()));
  return json_to_u32(**v);
}

JsonResult<std::optional<uint32_t>> JsonFields::opt_u32(std::string_view key) const {
  const auto* v = find(key);
  if (!v) return std::optional<uint32_t>{};
  auto u = json_to_u32(*v);
  if (!u) return std::unexpected(std::move(u.error()));
  return std::optional<uint32_t>{*u};
}

JsonResult<float> JsonFields::f32(std::string_view key) const {
  auto v = required(key);
  if (!v) return std::unexpected(std::move(v.error()));
  return json_to_f32(**v);
}

JsonResult<std::optional<float>> JsonFields::opt_f32(std::string_view key) const {
  const auto* v = find(key);
  // Only absence gives nullopt: a null value goes on to json_to_f32 and fails with "invalid type:
  // null, expected f32".
  if (!v) return std::optional<float>{};
  auto f = json_to_f32(*v);
  if (!f) return std::unexpected(std::move(f.error()));
  return std::optional<float>{*f};
}

}  // namespace corvane::core
