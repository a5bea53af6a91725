// OTLP over gRPC: one unary call of opentelemetry.proto.collector.trace.v1.TraceService/Export per
// batch, on a libcurl easy handle of its own. gRPC needs what the shared HTTP engine does not
// offer: HTTP/2 with prior knowledge on plain http, and the trailers that carry grpc-status. The
// call runs on the batch processor's export task, never on a caller's thread.
#include <curl/curl.h>
#include <fmt/core.h>

#include <memory>

#include "observability/otlp_proto.hpp"
#include "observability/span_export.hpp"

namespace corvane::observability {

bool valid_export_url(const std::string& endpoint, std::string& error);

namespace {

constexpr std::string_view kExportPath = "/opentelemetry.proto.collector.trace.v1.TraceService/Export";

// What the curl callbacks gather during one call. It lives on the stack of export_spans, and curl
// holds plain pointers to it, so it has to outlast curl_easy_perform.
struct CallState {
    std::string grpc_status;
    std::string grpc_message;
    std::string body;
    const rt::CancelToken* token = nullptr;
};

// curl calls this for each header line and for trailers as well, so grpc-status is found whether
// it comes before or after the body. Lines without a colon, such as the HTTP status line, are
// passed over.
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
    auto* st = static_cast<CallState*>(user);
    std::string_view line(data, size * n);
    const auto colon = line.find(':');
    if (colon != std::string_view::npos) {
        std::string name(line.substr(0, colon));
        for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
            value.remove_suffix(1);
        if (name == "grpc-status") st->grpc_status = value;
        else if (name == "grpc-message") st->grpc_message = value;
    }
    // Any other count would make curl abort the transfer.
    return size * n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
    auto* st = static_cast<CallState*>(user);
    // The size is checked before appending, so the body can pass 4096 bytes by part of one chunk.
    // Later chunks are dropped but still reported as consumed, else curl would fail with a write
    // error.
    if (st->body.size() < 4096) st->body.append(data, size * n);
    return size * n;
}

// curl also calls this while no data moves, so a cancelled token ends a stalled call without
// waiting for the timeout.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* st = static_cast<CallState*>(user);
    return st->token->cancelled() ? 1 : 0;  // non-zero aborts the transfer
}

struct EasyDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Makes a new curl handle for each export, so no connection or curl state is carried from one call
// to the next.
class OtlpGrpcExporter final : public SpanExporter {
public:
    OtlpGrpcExporter(std::string url, bool tls, std::chrono::nanoseconds timeout)
        : url_(std::move(url)), tls_(tls), timeout_(timeout) {}

    std::expected<void, std::string> export_spans(std::span<const SpanData> spans, const Resource& resource,
                                                  const rt::CancelToken& token) override {
        // A gRPC message is preceded by five bytes: a compression flag, left 0 here, and the
        // length as four bytes, highest first. They are reserved now and filled in once the
        // encoded size is known: a message of 300 bytes gets 0, 0, 1, 44, and the frame is 305
        // bytes long.
        std::string frame(5, '\0');
        encode_export_request(frame, resource, spans);
        const auto len = static_cast<std::uint32_t>(frame.size() - 5);
        frame[1] = static_cast<char>(len >> 24);
        frame[2] = static_cast<char>(len >> 16);
        frame[3] = static_cast<char>(len >> 8);
        frame[4] = static_cast<char>(len);

        std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
        if (!easy) return std::unexpected(std::string("curl_easy_init failed"));
        curl_slist* raw = nullptr;
        for (const char* h : {"content-type: application/grpc", "te: trailers", "grpc-accept-encoding: identity",
                              "user-agent: corvane-otlp-grpc"})
            raw = curl_slist_append(raw, h);
        // curl does not copy the list, so it must live until the transfer is over.
        std::unique_ptr<curl_slist, ListDeleter> headers(raw);
        CallState st;
        st.token = &token;
        CURL* c = easy.get();
        curl_easy_setopt(c, CURLOPT_URL, url_.c_str());
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
        // Over TLS the handshake negotiates HTTP/2; plain http has no such step, so the client
        // must speak it from the first byte.
        curl_easy_setopt(c, CURLOPT_HTTP_VERSION,
                         tls_ ? long(CURL_HTTP_VERSION_2TLS) : long(CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE));
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        // curl keeps only the pointer, so frame must not change or go away before
        // curl_easy_perform returns.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, frame.data());
        // The size is given outright because the frame starts with a zero byte, where curl would
        // otherwise take the text to end.
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(frame.size()));
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS,
                         long(std::chrono::duration_cast<std::chrono::milliseconds>(timeout_).count()));
        // Keeps curl from using signals for its timeouts, which does not suit a program with
        // several threads.
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
        curl_easy_setopt(c, CURLOPT_HEADERDATA, &st);
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &st);
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &on_progress);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, &st);
        // Without this curl does not call on_progress, and cancelling would have no effect.
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
        const CURLcode rc = curl_easy_perform(c);
        // This code comes from on_progress returning 1, so it means the token was cancelled and
        // not that the network failed.
        if (rc == CURLE_ABORTED_BY_CALLBACK) return std::unexpected(std::string("cancelled at shutdown"));
        if (rc == CURLE_OPERATION_TIMEDOUT) return std::unexpected(std::string("timed out"));
        if (rc != CURLE_OK) return std::unexpected(std::string(curl_easy_strerror(rc)));
        long status = 0;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
        // A gRPC call that fails normally still answers with HTTP 200, so this catches replies
        // from something other than the service, such as a proxy, and the checks below decide the
        // call itself.
        if (status != 200) return std::unexpected(fmt::format("HTTP status {}", status));
        // Without a status the outcome of the call is unknown, and the batch counts as failed.
        if (st.grpc_status.empty()) return std::unexpected(std::string("no grpc-status in the reply"));
        if (st.grpc_status != "0")
            return std::unexpected(fmt::format("grpc-status {}: {}", st.grpc_status, st.grpc_message));
        return {};
    }
    std::chrono::nanoseconds timeout() const override { return timeout_; }

private:
    std::string url_;
    bool tls_;
    std::chrono::nanoseconds timeout_;
};

}  // namespace

std::expected<SpanExporterPtr, std::string> make_otlp_grpc_exporter(std::string endpoint,
                                                                    std::chrono::nanoseconds timeout) {
    std::string error;
    if (!valid_export_url(endpoint, error)) return std::unexpected(error);
    const bool tls = endpoint.starts_with("https://") || endpoint.starts_with("HTTPS://");
    while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
    return std::make_shared<OtlpGrpcExporter>(endpoint + std::string(kExportPath), tls, timeout);
}

}  // namespace corvane::observability
