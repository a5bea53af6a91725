// Reading the records the judges and the case synthesis get back from a model: the walk over an
// object's fields and over an array's leading elements, with the error texts the rest of the system
// gives ("duplicate field `score`", "trailing elements, expected struct X with 3 elements", ...).
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "core/json_read.hpp"

namespace corvane::eval {

// An object's fields in text order: `field(key)` reads the value of a key it knows and gives true,
// or gives false to have the value skipped.
template <class Field>
core::JsonResult<void> read_object_fields(core::JsonReader& rd, std::string_view expected, Field&& field) {
    if (auto r = rd.begin_object(expected); !r) return r;
    while (true) {
        auto key = rd.next_key();
        if (!key) return std::unexpected(key.error());
        if (!*key) return {};
        auto known = field(**key);
        if (!known) return std::unexpected(known.error());
        if (!*known) {
            if (auto s = rd.skip_value(); !s) return s;
        }
    }
}

// A value read into `dst`, or the error reading it.
template <class T, class U>
core::JsonResult<void> read_into(T& dst, core::JsonResult<U> v) {
    if (!v) return std::unexpected(std::move(v.error()));
    dst = std::move(*v);
    return {};
}

// The value of field `name` through `read` into `dst`, for `read_object_fields`; `seen` marks it
// read, and a second sighting fails with "duplicate field `name`" before its value is read.
template <class T, class Read>
core::JsonResult<bool> read_field_once(core::JsonReader& rd, std::string_view name, bool& seen, T& dst, Read&& read) {
    if (seen) return std::unexpected(rd.error(fmt::format("duplicate field `{}`", name)));
    if (auto r = read_into(dst, read()); !r) return std::unexpected(std::move(r.error()));
    seen = true;
    return true;
}

// An array of at least one and at most `size` elements, the later ones optional: `element(i)`
// reads the i-th. No element fails with "invalid length 0, expected <what> with <size> elements",
// more than `size` with "trailing elements, expected <what> with <size> elements".
template <class Element>
core::JsonResult<void> read_leading_elements(core::JsonReader& rd, std::string_view what, std::size_t size,
                                             Element&& element) {
    if (auto r = rd.begin_array(what); !r) return r;
    std::size_t n = 0;
    while (true) {
        auto more = rd.next_element();
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        if (n == size)
            return std::unexpected(rd.error(fmt::format("trailing elements, expected {} with {} elements", what, size)));
        if (auto e = element(n); !e) return e;
        ++n;
    }
    if (n == 0) return std::unexpected(rd.error(fmt::format("invalid length 0, expected {} with {} elements", what, size)));
    return {};
}

}  // namespace corvane::eval
