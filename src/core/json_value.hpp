// A JSON value held by the records without pulling nlohmann/json.hpp into every
// header: a deep-copying box around `nlohmann::json`, null when empty.
#pragma once

#include <utility>

#include <nlohmann/json_fwd.hpp>

namespace corvane::core {

class JsonValue {
 public:
  JsonValue() noexcept = default;  // null, without allocating
  JsonValue(const nlohmann::json& v);  // NOLINT(google-explicit-constructor)
  JsonValue(nlohmann::json&& v);       // NOLINT(google-explicit-constructor)
  JsonValue(const JsonValue& other);
  JsonValue(JsonValue&& other) noexcept : v_(std::exchange(other.v_, nullptr)) {}
  JsonValue& operator=(const JsonValue& other);
  JsonValue& operator=(JsonValue&& other) noexcept {
    std::swap(v_, other.v_);
    return *this;
  }
  ~JsonValue();

  // The held value; a shared null when empty.
  const nlohmann::json& get() const noexcept;
  const nlohmann::json& operator*() const noexcept { return get(); }
  const nlohmann::json* operator->() const noexcept { return &get(); }
  // Mutable access; allocates a null value when empty.
  nlohmann::json& mut();
  // Moves the value out, leaving null.
  nlohmann::json take();
  bool is_null() const noexcept;

  friend bool operator==(const JsonValue& a, const JsonValue& b) noexcept;

 private:
  // Owned; a raw pointer so that this header needs only the declaration.
  nlohmann::json* v_ = nullptr;
};

}  // namespace corvane::core
