// Internal to net: the sockets curl opens for the engine, kept in one process-wide set so that a
// child made by fork() can close its copies of the parent's connections.
#pragma once

#include <curl/curl.h>

namespace corvane::net::detail {

// CURLOPT_OPENSOCKETFUNCTION / CURLOPT_CLOSESOCKETFUNCTION: open (close-on-exec) and register,
// unregister and close.
curl_socket_t open_socket(void* clientp, curlsocktype purpose, curl_sockaddr* address);
int close_socket(void* clientp, curl_socket_t s);

// Fork handlers: the set's lock is held across fork(); the child closes every registered socket
// (only its own descriptors: the parent's connections go on) and starts with an empty set.
void sockets_before_fork() noexcept;
void sockets_after_fork_in_parent() noexcept;
void sockets_after_fork_in_child() noexcept;

}  // namespace corvane::net::detail
