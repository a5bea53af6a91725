// What the tests that cap a process's address space (to make the OS refuse threads) need: whether
// the binary is sanitized (a sanitizer reserves far more address space than a cap can leave room
// for), and the address space the process holds now.
#pragma once

#include <cstddef>
#include <cstdio>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

// The process's VmSize in bytes (0 when /proc cannot be read).
inline std::size_t address_space_bytes() {
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return 0;
    char line[256];
    std::size_t kib = 0;
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "VmSize: %zu kB", &kib) == 1) break;
    std::fclose(f);
    return kib * 1024;
}
