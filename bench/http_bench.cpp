// HTTP client figures against a minimal keep-alive server on 127.0.0.1 in this process:
//   latency      one request at a time on a warm connection: net::HttpClient::send, beside a
//                plain blocking curl easy handle and a raw socket client (the floor); the
//                difference to the floor is the latency the client adds per request
//   throughput   requests per second at concurrency 64, same three clients
//   stream       MiB/s of a large body read through ResponseStream vs a curl easy handle
// Usage: http_bench [requests=20000]    or    http_bench serve   (only the server, for profiling)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>

#include "net/http.hpp"

using namespace corvane;
using Clock = std::chrono::steady_clock;

namespace {

// A whole number of the 1 MiB chunks that `serve` writes (64 of them), so the bytes sent match the
// Content-Length announced.
constexpr std::size_t kBigBody = 64u << 20;  // for GET /big

// Thread-per-connection HTTP/1.1 server: POST/GET / -> a small JSON reply; GET /big -> 64 MiB.
class Server {
public:
    // On return the socket is already listening, so clients may connect at once, even before the
    // accept thread first runs.
    Server() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // The port stays zero, which lets the kernel pick a free one; `getsockname` then reads
        // back which it chose.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 512) != 0) std::abort();
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // The detached thread uses `this` and its loop has no exit, so the object has to live as
        // long as the process; `main` declares it first and keeps it to the end.
        std::thread([this] { accept_loop(); }).detach();
    }
    int port() const { return port_; }

private:
    void accept_loop() {
        while (true) {
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            // Turns Nagle's algorithm off, so a small reply is not held back waiting for an
            // acknowledgement, which would swamp the latencies measured here.
            int one = 1;
            ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            std::thread([c] { serve(c); }).detach();
        }
    }
    // Handles one connection until the peer closes it or a read or write fails, then closes the
    // socket. `buf` outlives a single request: bytes that arrive beyond the current one stay in it
    // as the start of the next.
    static void serve(int c) {
        static const std::string small =
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\n\r\n{\"ok\":true}";
        std::string buf;
        char tmp[65536];
        while (true) {
            std::size_t head_end;
            // The buffer is searched before reading, so a request that already arrived with the
            // previous one is served without waiting for more data.
            while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
                ssize_t n = ::read(c, tmp, sizeof tmp);
                if (n <= 0) return (void)::close(c);
                buf.append(tmp, static_cast<std::size_t>(n));
            }
            std::size_t body = 0;
            // The name is matched in this exact case and only counts within the current head. 15
            // is the length of "Content-Length:", and `strtoul` skips the space after it. Without
            // the header the body length stays 0, as for a GET.
            if (auto p = buf.find("Content-Length:"); p != std::string::npos && p < head_end)
                body = std::strtoul(buf.c_str() + p + 15, nullptr, 10);
            while (buf.size() < head_end + 4 + body) {
                ssize_t n = ::read(c, tmp, sizeof tmp);
                if (n <= 0) return (void)::close(c);
                buf.append(tmp, static_cast<std::size_t>(n));
            }
            // Has to be decided before the erase below removes the request line. The nine
            // characters include the space after the path, so "/bigger" would not match.
            bool big = buf.compare(0, 9, "GET /big ") == 0;
            // Removes head, the four bytes of the blank line, and body, which leaves the buffer at
            // the start of the next request.
            buf.erase(0, head_end + 4 + body);
            if (big) {
                std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBigBody) + "\r\n\r\n";
                if (!write_all(c, head.data(), head.size())) return (void)::close(c);
                std::string chunk(1 << 20, 'x');
                for (std::size_t sent = 0; sent < kBigBody; sent += chunk.size())
                    if (!write_all(c, chunk.data(), chunk.size())) return (void)::close(c);
            } else if (!write_all(c, small.data(), small.size())) {
                return (void)::close(c);
            }
        }
    }
    // A write may accept fewer bytes than asked, which is likely with the 1 MiB chunks, so the
    // pointer and the count advance until nothing is left.
    static bool write_all(int c, const char* p, std::size_t n) {
        while (n) {
            ssize_t w = ::write(c, p, n);
            if (w <= 0) return false;
            p += w;
            n -= static_cast<std::size_t>(w);
        }
        return true;
    }
    int fd_;
    int port_;
};

// The floor: a blocking keep-alive client on one socket, no parsing beyond Content-Length.
class RawClient {
public:
    explicit RawClient(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // Built once, so `post` times socket traffic rather than string building. The length 7 is
        // that of the body {"a":1} and must change with it.
        req_ = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 7\r\n\r\n{\"a\":1}";
    }
    ~RawClient() { ::close(fd_); }
    // Sends one request and returns once its whole reply is in. No second request is sent before
    // that, so the buffer can start empty in each call.
    bool post() {
        if (::write(fd_, req_.data(), req_.size()) != static_cast<ssize_t>(req_.size())) return false;
        std::string buf;
        char tmp[4096];
        while (true) {
            ssize_t n = ::read(fd_, tmp, sizeof tmp);
            if (n <= 0) return false;
            buf.append(tmp, static_cast<std::size_t>(n));
            auto h = buf.find("\r\n\r\n");
            if (h != std::string::npos) {
                auto p = buf.find("Content-Length:");
                // The reply is complete when the buffer holds the head, the 4 bytes of the blank
                // line and the announced body, however the reads happened to split them.
                if (buf.size() >= h + 4 + std::strtoul(buf.c_str() + p + 15, nullptr, 10)) return true;
            }
        }
    }

private:
    int fd_;
    std::string req_;
};

// A plain libcurl peer: one easy handle per thread, reused, curl_easy_perform.
class EasyClient {
public:
    explicit EasyClient(std::string url) : url_(std::move(url)) {
        h_ = curl_easy_init();
        hdr_ = curl_slist_append(nullptr, "Content-Type: application/json");
        curl_easy_setopt(h_, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h_, CURLOPT_HTTPHEADER, hdr_);
        // The handle keeps the address of `body_`, so the object must stay where it was built;
        // `main` holds its many clients through `unique_ptr` for a stable address.
        curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, &sink);
        curl_easy_setopt(h_, CURLOPT_WRITEDATA, &body_);
    }
    ~EasyClient() {
        curl_slist_free_all(hdr_);
        curl_easy_cleanup(h_);
    }
    bool post() {
        // Clearing the string normally keeps its memory, so repeated posts don't pay for a fresh
        // allocation.
        body_.clear();
        curl_easy_setopt(h_, CURLOPT_URL, url_.c_str());
        // libcurl does not copy this text but reads it during the transfer; a string literal lives
        // long enough.
        curl_easy_setopt(h_, CURLOPT_POSTFIELDS, "{\"a\":1}");
        return curl_easy_perform(h_) == CURLE_OK;
    }
    // Fetches `url` and returns the number of body bytes received, counting them without storing
    // them. The handle keeps the counting callback afterwards, so call this after the posts: a
    // later `post` would add to `bytes_` and leave `body_` empty.
    std::size_t get_size(const std::string& url) {
        body_.clear();
        bytes_ = 0;
        curl_easy_setopt(h_, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h_, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, &count);
        curl_easy_setopt(h_, CURLOPT_WRITEDATA, &bytes_);
        curl_easy_perform(h_);
        return bytes_;
    }

private:
    static size_t sink(char* p, size_t s, size_t n, void* ud) {
        static_cast<std::string*>(ud)->append(p, s * n);
        // libcurl takes any other count than the one it passed in as a write error and ends the
        // transfer.
        return s * n;
    }
    static size_t count(char*, size_t s, size_t n, void* ud) {
        *static_cast<std::size_t*>(ud) += s * n;
        return s * n;
    }
    CURL* h_;
    curl_slist* hdr_;
    std::string url_;
    std::string body_;
    std::size_t bytes_ = 0;
};

struct Latency {
    double mean_us, p50_us, p99_us;
};

// Times `n` calls one by one, after 200 untimed ones, and returns mean and percentiles in
// microseconds. `n` must be at least 1.
Latency measure(int n, const std::function<bool()>& one) {
    for (int i = 0; i < 200; ++i) one();  // warm: connection up, caches hot
    std::vector<double> us(static_cast<std::size_t>(n));
    for (auto& x : us) {
        auto t0 = Clock::now();
        if (!one()) std::abort();
        x = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    }
    std::sort(us.begin(), us.end());
    double sum = 0;
    for (double x : us) sum += x;
    // Percentiles are read from the sorted times by index: with 5,000 samples, p50 is entry 2,500
    // and p99 is entry 4,950.
    return {sum / n, us[us.size() / 2], us[us.size() * 99 / 100]};
}

// Requests per second with `threads` callers sharing `n` requests; make(i) gives caller i its
// request function.
double throughput(int n, int threads, const std::function<std::function<bool()>(int)>& make) {
    std::vector<std::function<bool()>> fns;
    for (int i = 0; i < threads; ++i) fns.push_back(make(i));
    for (auto& f : fns) f();  // connections up
    // Callers draw numbers from one shared counter, so faster ones take more requests and none
    // sits idle while work is left. `fetch_add` returns the old value, so exactly `n` draws pass
    // the test, and each thread stops at its first number of `n` or more.
    std::atomic<int> next{0}, failed{0};
    auto t0 = Clock::now();
    std::vector<std::thread> ts;
    for (int i = 0; i < threads; ++i)
        ts.emplace_back([&, i] {
            while (next.fetch_add(1) < n)
                if (!fns[static_cast<std::size_t>(i)]()) failed.fetch_add(1);
        });
    for (auto& t : ts) t.join();
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (failed) std::printf("  (%d failures)\n", failed.load());
    return n / s;
}

}  // namespace

int main(int argc, char** argv) {
    Server server;
    if (argc > 1 && std::strcmp(argv[1], "serve") == 0) {
        std::printf("PORT %d\n", server.port());
        // Makes the port visible at once to a program reading it through a pipe, where stdout is
        // normally buffered until exit.
        std::fflush(stdout);
        // Serves until standard input is closed; returning from `main` then ends the detached
        // server threads with the process.
        while (std::getchar() != EOF) {
        }
        return 0;
    }
    int n = argc > 1 ? std::atoi(argv[1]) : 20000;
    curl_global_init(CURL_GLOBAL_DEFAULT);
    std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
    auto client = net::HttpClient::create({.timeout = std::chrono::seconds(60)});
    if (!client) return 1;
    // One request through the shared client; it counts as good only with status 200.
    auto ours = [&] {
        auto r = client->send(net::Request::post(url, "{\"a\":1}"));
        return r && r->status == 200;
    };

    std::printf("latency, one at a time, %d requests (us)      mean     p50     p99\n", n / 4);
    RawClient raw(server.port());
    EasyClient easy(url);
    Latency lr = measure(n / 4, [&] { return raw.post(); });
    Latency le = measure(n / 4, [&] { return easy.post(); });
    Latency lo = measure(n / 4, ours);
    std::printf("  raw socket (floor)                         %7.1f %7.1f %7.1f\n", lr.mean_us, lr.p50_us, lr.p99_us);
    std::printf("  curl easy handle (peer)                    %7.1f %7.1f %7.1f\n", le.mean_us, le.p50_us, le.p99_us);
    std::printf("  net::HttpClient::send                      %7.1f %7.1f %7.1f\n", lo.mean_us, lo.p50_us, lo.p99_us);
    std::printf("  added per request: %.1f us over the floor, %.1f us over the peer\n", lo.mean_us - lr.mean_us,
                lo.mean_us - le.mean_us);

    constexpr int kThreads = 64;
    std::vector<std::unique_ptr<RawClient>> raws;
    std::vector<std::unique_ptr<EasyClient>> easies;
    for (int i = 0; i < kThreads; ++i) {
        raws.push_back(std::make_unique<RawClient>(server.port()));
        easies.push_back(std::make_unique<EasyClient>(url));
    }
    // The inner lambda outlives the call that makes it, so it copies `i`; `raws` outlives the run
    // and is taken by reference. Each caller thus has a connection of its own.
    double tr = throughput(n, kThreads, [&](int i) { return [&, i] { return raws[i]->post(); }; });
    double te = throughput(n, kThreads, [&](int i) { return [&, i] { return easies[i]->post(); }; });
    // Unlike the two peers, the 64 callers share a single `HttpClient`, so its handling of
    // concurrent callers is part of the figure.
    double to = throughput(n, kThreads, [&](int) { return std::function<bool()>(ours); });
    std::printf("throughput, concurrency %d, %d requests (req/s)\n", kThreads, n);
    std::printf("  raw socket (floor)  %9.0f\n  curl easy (peer)    %9.0f\n  net::HttpClient     %9.0f   (%.2f of peer)\n",
                tr, te, to, to / te);

    auto t0 = Clock::now();
    std::size_t got = easy.get_size(url + "big");
    double se = std::chrono::duration<double>(Clock::now() - t0).count();
    t0 = Clock::now();
    std::size_t streamed = 0;
    auto s = client->stream(net::Request::get(url + "big"));
    // Not entered if the stream could not be opened. Inside, a failed read and the empty value
    // that marks the end of the body both leave the loop.
    while (s) {
        auto c = s->next();
        if (!c || !*c) break;
        streamed += (*c)->size();
    }
    double so = std::chrono::duration<double>(Clock::now() - t0).count();
    // Rates use the bytes actually received by each side, not the nominal size; 1048576 turns
    // bytes into MiB.
    std::printf("stream, %zu MiB body (MiB/s)\n  curl easy (peer)    %9.0f\n  ResponseStream      %9.0f   (%.2f of peer)\n",
                kBigBody >> 20, got / se / 1048576, streamed / so / 1048576, (streamed / so) / (got / se));
    auto st = net::engine_stats();
    std::printf("engine: %llu transfers, %zu live now\n", static_cast<unsigned long long>(st.completed), st.live_transfers);
    return 0;
}
