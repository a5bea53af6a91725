/*
 * Implements a box that owns at most one heap-allocated nlohmann value and treats a null pointer
 * as JSON null, so an empty box costs no allocation yet reads and compares like null.
 */
#include "core/json_value.hpp"

#include <nlohmann/json.hpp>

namespace corvane::core {

namespace {
const nlohmann::json& shared_null() noexcept {
  // Static, so references handed out for empty boxes outlive them.
  static const nlohmann::json null_value;
  return null_value;
}
}  // namespace

JsonValue::JsonValue(const nlohmann::json& v) : v_(new nlohmann::json(v)) {}
JsonValue::JsonValue(nlohmann::json&& v) : v_(new nlohmann::json(std::move(v))) {}
JsonValue::JsonValue(const JsonValue& other) : v_(other.v_ ? new nlohmann::json(*other.v_) : nullptr) {}

JsonValue& JsonValue::operator=(const JsonValue& other) {
  if (this != &other) {
    // The copy is made before v_ changes, so a throwing allocation leaves this box as it was.
    JsonValue copy(other);
    std::swap(v_, copy.v_);
  }
  return *this;
}

JsonValue::~JsonValue() { delete v_; }

const nlohmann::json& JsonValue::get() const noexcept { return v_ ? *v_ : shared_null(); }

nlohmann::json& JsonValue::mut() {
  if (!v_) v_ = new nlohmann::json();
  return *v_;
}

nlohmann::json JsonValue::take() {
  if (!v_) return {};
  nlohmann::json out = std::move(*v_);
  delete std::exchange(v_, nullptr);
  return out;
}

bool JsonValue::is_null() const noexcept { return !v_ || v_->is_null(); }

bool operator==(const JsonValue& a, const JsonValue& b) noexcept { return a.get() == b.get(); }

}  // namespace corvane::core
