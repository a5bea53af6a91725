#include "net/detail/sockets.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <unordered_set>

namespace corvane::net::detail {

namespace {

std::mutex g_sockets_m;
// Heap-allocated and never freed: engine threads may close sockets while statics are destroyed.
std::unordered_set<curl_socket_t>& sockets() {
    static auto* set = new std::unordered_set<curl_socket_t>;
    return *set;
}

}  // namespace

curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
    curl_socket_t s = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (s == CURL_SOCKET_BAD) return s;
    try {
        std::lock_guard g(g_sockets_m);
        sockets().insert(s);
    } catch (...) {
        ::close(s);  // unregistered, a fork child could not drop it
        return CURL_SOCKET_BAD;
    }
    return s;
}

int close_socket(void*, curl_socket_t s) {
    {
        std::lock_guard g(g_sockets_m);
        sockets().erase(s);
    }
    return ::close(s);
}

void sockets_before_fork() noexcept {
    sockets();  // never built during a fork
    g_sockets_m.lock();
}

void sockets_after_fork_in_parent() noexcept { g_sockets_m.unlock(); }

void sockets_after_fork_in_child() noexcept {
    // Closing a copy sends nothing to the peer: the parent's connections stay open and in use.
    // Every socket curl closes goes through close_socket, so the set names no other descriptor;
    // checking the kind costs one call and keeps a file safe should that ever change.
    for (curl_socket_t s : sockets()) {
        struct stat st;
        if (::fstat(s, &st) == 0 && S_ISSOCK(st.st_mode)) ::close(s);
    }
    sockets().clear();
    g_sockets_m.unlock();
}

}  // namespace corvane::net::detail
