// The request hook of the chat providers: sees each request body just before it is sent.
#pragma once

#include <memory>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace corvane::providers {

// Called once per HTTP request, on whichever thread sends it, possibly for several requests at
// once. It only observes: the body sent is the one it was shown, whatever it does; and it cannot
// fail as far as the provider is concerned.
class RequestHook {
 public:
  virtual ~RequestHook() = default;
  virtual void operator()(std::string_view model, const nlohmann::json& body) const = 0;
};

using RequestHookPtr = std::shared_ptr<const RequestHook>;

}  // namespace corvane::providers
