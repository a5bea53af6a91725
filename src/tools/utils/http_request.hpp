// "http_request": one HTTP request per call, with any method on an allowlist (GET unless configured
// otherwise), to any URL or only to hosts on an allowlist, answering {status, headers, body}.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/interfaces.hpp"
#include "net/http.hpp"

namespace corvane::tools {

struct HttpRequestConfig {
    // Upper-case method names, in the order given (duplicates merged); empty refuses every method.
    std::vector<std::string> allowed_methods{"GET"};
    // Hosts a URL may name, each admitting itself and its subdomains ("good.com" admits
    // "api.good.com"), an entry with ":port" only that port; empty admits every URL.
    std::vector<std::string> allowed_hosts;
    std::chrono::nanoseconds timeout = std::chrono::seconds(20);
};

// Whether the host (and port) of `url` is admitted by `allowed` (see HttpRequestConfig). User
// info, path and query never count; a URL without a readable host is admitted only by an empty
// entry or an empty list.
bool host_allowed(std::string_view url, const std::vector<std::string>& allowed);

// Whether a Host header `value`, sent with a request for `url`, names a host (and port) that
// `allowed` admits. A value that is not a bare "host[:port]" is admitted only where every URL is.
bool host_header_allowed(std::string_view value, std::string_view url, const std::vector<std::string>& allowed);

// Full Unicode upper-casing of UTF-8 text.
std::string unicode_upper(std::string_view text);

class HttpRequestTool final : public core::Tool {
public:
    // Other "http build: {}" when the client cannot be built.
    static core::Result<std::shared_ptr<HttpRequestTool>> create(HttpRequestConfig config);

    std::string name() const override { return "http_request"; }
    core::ToolSchema schema() const override;
    core::Result<nlohmann::json> call(nlohmann::json arguments, const rt::CancelToken& token) override;

    const HttpRequestConfig& config() const noexcept { return config_; }

private:
    HttpRequestTool(HttpRequestConfig config, net::HttpClient client)
        : config_(std::move(config)), client_(std::move(client)) {}
    HttpRequestConfig config_;
    net::HttpClient client_;
};

}  // namespace corvane::tools
