// The JSON splitter: cuts one JSON document into chunks that are each a complete JSON object
// naming, under "_path", the subtree it comes from, packing neighbouring array items or object
// entries together while their compact text fits `max_chunk_size` bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::splitters {

class JsonSplitter {
public:
    // Values below 64 become 64.
    explicit JsonSplitter(std::size_t max_chunk_size = 2000) : max_chunk_size_(max_chunk_size < 64 ? 64 : max_chunk_size) {}

    // Text that is not one JSON value (or nests past the reader's depth limit) comes back whole.
    std::vector<std::string> split_text(std::string_view text) const;

    std::size_t max_chunk_size() const noexcept { return max_chunk_size_; }

private:
    std::size_t max_chunk_size_;
};

}  // namespace corvane::splitters
