// A command-line face of the request signer and the event-stream decoder, for checks and
// measurements driven from Python (where botocore is the reference):
//
//   aws_wire_tool sign                 JSON requests on stdin, one per line; prints each Authorization
//   aws_wire_tool bench-sign BYTES N   signs one request with a BYTES-long payload N times; prints ns/op
//   aws_wire_tool decode FILE          prints each message of FILE as a JSON line
//   aws_wire_tool bench-decode FILE N  decodes every message of FILE N times; prints ns/frame, frames
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/aws_event_stream.hpp"
#include "net/sigv4.hpp"

using namespace corvane::net;
using nlohmann::json;

namespace {

// Reads fixed positions of a time such as 20150830T123600Z: date digits from 0, 4 and 6, clock
// digits from 9, 11 and 13. The letters at 8 and 15 are not looked at, and sys_days makes the
// result UTC. A text too short for a field throws.
std::chrono::system_clock::time_point parse_amz_time(const std::string& t) {
    using namespace std::chrono;
    const int y = std::stoi(t.substr(0, 4)), mo = std::stoi(t.substr(4, 2)), d = std::stoi(t.substr(6, 2));
    const int h = std::stoi(t.substr(9, 2)), mi = std::stoi(t.substr(11, 2)), s = std::stoi(t.substr(13, 2));
    return sys_days{year{y} / month{unsigned(mo)} / day{unsigned(d)}} + hours{h} + minutes{mi} + seconds{s};
}

// Two hex digits make one byte, so a binary payload can travel inside a JSON string. A digit left
// over at the end is dropped: "616" gives the one byte 0x61.
std::string unhex(const std::string& h) {
    std::string out;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(char(std::stoi(h.substr(i, 2), nullptr, 16)));
    return out;
}

std::string read_file(const char* path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

int sign() {
    std::string line;
    while (std::getline(std::cin, line)) {
        json r = json::parse(line);
        SigV4Signer signer{r["access_key"], r["secret"], std::nullopt};
        // A missing token and a JSON null both leave session_token empty, so a driver may send
        // either for long-term keys.
        if (r.contains("token") && !r["token"].is_null()) signer.session_token = r["token"].get<std::string>();
        std::vector<std::pair<std::string, std::string>> owned;
        for (auto& h : r["headers"]) owned.emplace_back(h[0], h[1]);
        // These views point into the strings of `owned`, so they are made only once it is full: a
        // later emplace_back could move the strings and leave the views dangling.
        std::vector<std::pair<std::string_view, std::string_view>> headers(owned.begin(), owned.end());
        const std::string method = r["method"], host = r["host"], path = r["path"], query = r["query"];
        const std::string payload = unhex(r["payload_hex"]), region = r["region"], service = r["service"];
        SigV4Headers out = signer.sign(SigV4Request{method, host, path, query, payload, headers, region, service,
                                                    parse_amz_time(r["time"])});
        // dump() escapes line breaks within strings, which keeps one reply to one line. std::cin
        // is tied to std::cout, so the next getline flushes this reply before it waits for input.
        std::cout << json({{"authorization", out.authorization}, {"x_amz_content_sha256", out.x_amz_content_sha256}}).dump()
                  << "\n";
    }
    return 0;
}

int bench_sign(std::size_t bytes, long n) {
    const std::string payload(bytes, 'x');
    const SigV4Signer signer{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", std::nullopt};
    const std::pair<std::string_view, std::string_view> extra[] = {{"content-type", "application/json"}};
    // Adding up a size from each result and printing the sum keeps the signing from being
    // optimized away.
    std::size_t sink = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (long i = 0; i < n; ++i) {
        // The time is taken anew on each pass, so the clock call is part of the measured cost.
        SigV4Headers h = signer.sign(SigV4Request{"POST", "bedrock-runtime.us-east-1.amazonaws.com",
                                                  "/model/amazon.titan-embed-text-v2%253A0/invoke", "", payload, extra,
                                                  "us-east-1", "bedrock", std::chrono::system_clock::now()});
        sink += h.authorization.size();
    }
    const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / double(n);
    std::printf("%.1f %zu\n", ns, sink);
    return 0;
}

int decode(const char* path) {
    const std::string raw = read_file(path);
    std::size_t off = 0;
    while (off < raw.size()) {
        // The result has two layers: an error, or a success that may hold no frame. Both are
        // tested before the frame is used.
        auto f = decode_event_stream_frame(std::string_view(raw).substr(off));
        if (!f) {
            std::cout << json({{"error", f.error().to_string()}}).dump() << "\n";
            // Messages ahead of the bad one are already printed, so a driver sees them, then the
            // error line and exit status 1.
            return 1;
        }
        if (!*f) break;
        std::cout << json({{"headers", (*f)->headers}, {"payload", (*f)->payload}}).dump() << "\n";
        // total_length covers the whole message, the 16 bytes of prelude and checksums included:
        // 20 header bytes and a payload of 5 move `off` by 41.
        off += (*f)->total_length;
    }
    return 0;
}

int bench_decode(const char* path, long n) {
    const std::string raw = read_file(path);
    std::size_t frames = 0, bytes = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (long i = 0; i < n; ++i) {
        std::size_t off = 0;
        while (off < raw.size()) {
            auto f = decode_event_stream_frame(std::string_view(raw).substr(off));
            // Unlike decode, a success without a frame also ends the run with 1 and prints no
            // figures, so a timing stands only for a file that decodes to its last byte.
            if (!f || !*f) return 1;
            bytes += (*f)->payload.size() + (*f)->headers.size();
            off += (*f)->total_length;
            ++frames;
        }
    }
    const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    // Time is shared over the frames of all passes, while the two counts are brought back to one
    // pass. With 3 messages and N = 1000, `frames` is 3000: the time is divided by 3000 and the
    // count printed is 3.
    std::printf("%.1f %zu %zu\n", ns / double(frames), frames / std::size_t(n), bytes / std::size_t(n));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "sign") return sign();
    if (mode == "bench-sign" && argc == 4) return bench_sign(std::stoul(argv[2]), std::stol(argv[3]));
    if (mode == "decode" && argc == 3) return decode(argv[2]);
    if (mode == "bench-decode" && argc == 4) return bench_decode(argv[2], std::stol(argv[3]));
    // An unknown mode or a wrong number of arguments falls through to here. Status 2 sets that
    // apart from the 1 of a failed decode.
    std::fprintf(stderr, "usage: aws_wire_tool sign | bench-sign BYTES N | decode FILE | bench-decode FILE N\n");
    return 2;
}
