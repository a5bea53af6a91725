// The global allocation functions of a test binary that counts or refuses allocations, replaced as
// one set. Include this in one file of the binary, which defines
//   void* replaced_allocate(std::size_t n);   // memory from std::malloc, or throws std::bad_alloc
//   void replaced_release(void* p) noexcept;  // frees what replaced_allocate gave (p may be null)
// Every unaligned form (plain, array, nothrow, sized) goes through the pair: a form left to the
// runtime would take memory from the runtime's allocator that a replaced form then frees (the
// buffer of std::stable_sort comes from the nothrow form), a mismatch that AddressSanitizer
// reports. The aligned forms stay the runtime's, allocating and freeing as a pair of their own.
#pragma once

#include <cstddef>
#include <new>

// The replaced operator new pairs with free() by design.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* replaced_allocate(std::size_t n);
void replaced_release(void* p) noexcept;

void* operator new(std::size_t n) { return replaced_allocate(n); }
void* operator new[](std::size_t n) { return replaced_allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return replaced_allocate(n);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t n, const std::nothrow_t& tag) noexcept { return operator new(n, tag); }
void operator delete(void* p) noexcept { replaced_release(p); }
void operator delete[](void* p) noexcept { replaced_release(p); }
void operator delete(void* p, std::size_t) noexcept { replaced_release(p); }
void operator delete[](void* p, std::size_t) noexcept { replaced_release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { replaced_release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { replaced_release(p); }
