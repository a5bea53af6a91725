// Runs a fake service of tests/fakes in a child process and talks to its control paths over a
// plain socket, independent of the client under test.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>

// Starts a Python fake as a child, learns its port from the first line it prints, and ends it when
// the owning object goes away. The constructor returns only after that line is read, so a finished
// object already knows where to send requests. Control calls each open a connection of their own
// through raw_http and share nothing but the port. The child's standard input doubles as its
// lifeline: it stays open as long as the object lives.
extern char** environ;

namespace corvane::testing {

// One blocking HTTP/1.0 exchange with 127.0.0.1:port (the reply is read to the close).
inline std::pair<int, std::string> raw_http(int port, std::string_view method, std::string_view path,
                                            std::string_view body = {}) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed connection is reported as status 0, not thrown, so callers need only compare with
    // 200.
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (fd >= 0) ::close(fd);
        return {0, "connect failed"};
    }
    std::string req = std::string(method) + " " + std::string(path) + " HTTP/1.0\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\nContent-Type: application/json\r\n\r\n" + std::string(body);
    // write may take only part of the request, so the loop goes on from `off`. After an error the
    // reply is still read, in case the server answered early.
    for (std::size_t off = 0; off < req.size();) {
        ssize_t n = ::write(fd, req.data() + off, req.size() - off);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
    }
    std::string resp;
    char buf[8192];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) resp.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    int status = 0;
    // In "HTTP/1.0 200 OK" the code stands at 9 to 11, after the version and a space. A reply too
    // short to hold it keeps status 0.
    if (resp.size() > 12) status = std::stoi(resp.substr(9, 3));
    std::size_t sep = resp.find("\r\n\r\n");
    return {status, sep == std::string::npos ? std::string() : resp.substr(sep + 4)};
}

class FakeProcess {
public:
    explicit FakeProcess(const char* service = "scripted") {
        int in[2], out[2];
        // O_CLOEXEC keeps these ends out of other children. One that inherited the write end of
        // `in` would hold the fake's input open, and the destructor would wait on. The dup2
        // actions below give the fake its own copies, without the flag, as 0 and 1.
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        std::string dir = std::string(CORVANE_SOURCE_DIR) + "/tests/fakes";
        // Port 0 lets the system pick a free port, so fakes can run side by side.
        const char* argv[] = {"python3", dir.c_str(), service, "--port", "0", nullptr};
        int rc = posix_spawnp(&pid_, "python3", &fa, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        if (rc != 0) throw std::runtime_error("cannot start python3");
        FILE* f = ::fdopen(out[0], "r");
        char line[128] = {};
        // fgets blocks until the fake prints its line. The parent's copy of the write end is
        // closed by now, so a child that dies first gives end of file and the throw, not a hang.
        // "PORT 40213" sets port_ to 40213.
        if (!f || !std::fgets(line, sizeof line, f) || std::sscanf(line, "PORT %d", &port_) != 1)
            throw std::runtime_error("fake service did not start");
        // Kept open so that later output of the fake does not meet a closed pipe.
        stdout_ = f;
    }
    ~FakeProcess() {
        ::close(stdin_);  // the fake exits when its input closes
        int st;
        ::waitpid(pid_, &st, 0);
        if (stdout_) std::fclose(stdout_);
    }
    // A copy would close the same descriptors and wait for the same child twice.
    FakeProcess(const FakeProcess&) = delete;
    FakeProcess& operator=(const FakeProcess&) = delete;

    int port() const { return port_; }
    std::string url(std::string_view path = {}) const {
        return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
    }
    // A list of reply specs (JSON) for the next requests.
    void script(std::string_view specs) const { control("POST", "/__fake__/script", specs); }
    void route(std::string_view spec) const { control("POST", "/__fake__/route", spec); }
    void reset() const { control("POST", "/__fake__/reset"); }
    // JSON list of the recorded requests.
    std::string requests() const { return control("GET", "/__fake__/requests"); }
    // Waits until `count` events of `kind` ("request", "closed", "reset") were seen.
    bool wait_for(std::string_view kind, int count = 1) const {
        // The call blocks while the fake holds back its reply. Any status but 200, the 0 of a
        // failed connection included, gives false.
        return raw_http(port_, "GET", "/__fake__/wait?kind=" + std::string(kind) + "&count=" + std::to_string(count) +
                                          "&timeout=30")
                   .first == 200;
    }

private:
    std::string control(std::string_view method, std::string_view path, std::string_view body = {}) const {
        auto [status, text] = raw_http(port_, method, path, body);
        // Throwing here makes a test stop at the control call that failed, with the fake's reply
        // in the message.
        if (status != 200) throw std::runtime_error("fake control failed: " + text);
        return text;
    }

    pid_t pid_ = -1;
    int port_ = 0;
    int stdin_ = -1;
    FILE* stdout_ = nullptr;
};

}  // namespace corvane::testing
