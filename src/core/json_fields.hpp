// Reading records from JSON values (as opposed to text) with the same rules and
// texts as the text reader, minus positions: keys in any order, unknown keys
// ignored, "missing field `x`", "invalid type: ..., expected ...".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"

namespace corvane::core {

// "invalid type: <describe_json_value(found)>, expected <expected>".
JsonError json_invalid_type(const nlohmann::json& found, std::string_view expected);

// The fields of one record held in a JSON object.
class JsonFields {
 public:
  // `v` must be an object, otherwise the wrong-type error naming `record`
  // (e.g. "struct HandoffArgs"). `v` must outlive the JsonFields.
  static JsonResult<JsonFields> of(const nlohmann::json& v, std::string_view record);

  // The value under `key`, or null when absent.
  const nlohmann::json* find(std::string_view key) const;
  // Any value, null included; absent is "missing field `key`".
  JsonResult<const nlohmann::json*> required(std::string_view key) const;

  JsonResult<std::string> string(std::string_view key) const;
  // Absent or null read as nullopt.
  JsonResult<std::optional<std::string>> opt_string(std::string_view key) const;
  JsonResult<uint32_t> u32(std::string_view key) const;
  // Absent reads as nullopt; null is a wrong-type error.
  JsonResult<std::optional<uint32_t>> opt_u32(std::string_view key) const;
  JsonResult<float> f32(std::string_view key) const;
  JsonResult<std::optional<float>> opt_f32(std::string_view key) const;

 private:
  explicit JsonFields(const nlohmann::json& v) : v_(&v) {}
  const nlohmann::json* v_;
};

// Field kinds on their own, for values already in hand.
JsonResult<std::string> json_to_string(const nlohmann::json& v, std::string_view expected = "a string");
JsonResult<uint32_t> json_to_u32(const nlohmann::json& v);
JsonResult<float> json_to_f32(const nlohmann::json& v);

}  // namespace corvane::core
