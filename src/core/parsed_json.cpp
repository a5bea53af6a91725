#include "core/parsed_json.hpp"

#include <new>
#include <vector>

#include <fmt/format.h>

namespace corvane::core {
namespace {

using Json = nlohmann::json;

// Empties every array and object below `v`, deepest first, so that each value freed here is a
// scalar or an empty container, whose destructor allocates nothing.
void release_children(Json& v, std::size_t depth) noexcept {
  if (depth >= kMaxReleaseDepth) return;
  if (v.is_array()) {
    auto& items = v.get_ref<Json::array_t&>();
    for (Json& item : items) release_children(item, depth + 1);
    items.clear();
  } else if (v.is_object()) {
    auto& members = v.get_ref<Json::object_t&>();
    for (auto& member : members) release_children(member.second, depth + 1);
    members.clear();
  }
}

// Builds the parsed value in place in the caller's `ParsedJson`: on any exception, what has been
// built so far is reachable from it and freed by it.
class Builder final : public nlohmann::json_sax<Json> {
 public:
  explicit Builder(Json& root) noexcept : root_(root) {}

  bool null() override { return place(Json(nullptr)) != nullptr; }
  bool boolean(bool v) override { return place(Json(v)) != nullptr; }
  bool number_integer(number_integer_t v) override { return place(Json(v)) != nullptr; }
  bool number_unsigned(number_unsigned_t v) override { return place(Json(v)) != nullptr; }
  bool number_float(number_float_t v, const string_t&) override { return place(Json(v)) != nullptr; }
  bool string(string_t& v) override { return place(Json(std::move(v))) != nullptr; }
  bool binary(binary_t& v) override { return place(Json::binary(std::move(v))) != nullptr; }
  bool start_object(std::size_t) override { return open(Json::value_t::object); }
  bool key(string_t& k) override {
    slot_ = &(*open_.back())[std::move(k)];
    return true;
  }
  bool end_object() override {
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return open(Json::value_t::array); }
  bool end_array() override {
    open_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error_ = e.what();
    return false;
  }

  std::string take_error() { return std::move(error_); }

 private:
  Json* place(Json&& v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json& top = *open_.back();
    if (top.is_array()) {
      auto& items = top.get_ref<Json::array_t&>();
      items.push_back(std::move(v));
      return &items.back();
    }
    *slot_ = std::move(v);
    return slot_;
  }

  bool open(Json::value_t type) {
    if (open_.size() >= kMaxReleaseDepth) {
      error_ = fmt::format("nesting deeper than {} levels", kMaxReleaseDepth);
      return false;
    }
    Json* made = place(Json(type));
    open_.push_back(made);
    return true;
  }

  Json& root_;
  std::vector<Json*> open_;  // the arrays and objects not yet closed, outermost first
  Json* slot_ = nullptr;     // the member the last key made
  std::string error_;
};

}  // namespace

void release_json(Json& v) noexcept {
  release_children(v, 0);
  v = nullptr;
}

std::expected<ParsedJson, std::string> ParsedJson::parse(std::string_view text) {
  ParsedJson out;
  Builder builder(out);
  try {
    if (!Json::sax_parse(text, &builder)) {
      release_json(out);
      std::string error = builder.take_error();
      return std::unexpected(error.empty() ? std::string("not valid JSON") : std::move(error));
    }
  } catch (const std::bad_alloc&) {
    release_json(out);
    throw;
  }
  return out;
}

}  // namespace corvane::core
