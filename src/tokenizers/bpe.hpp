// Byte-pair encodings: the public OpenAI encodings, their rank tables embedded in the binary and
// read on first use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::tokenizers {

enum class EncodingId : uint8_t { O200kBase, Cl100kBase, P50kBase, P50kEdit, R50kBase };

std::string_view encoding_name(EncodingId id);

class RankTable;
struct Pretokenizer;

class BpeEncoding {
public:
    ~BpeEncoding();
    BpeEncoding(const BpeEncoding&) = delete;
    BpeEncoding& operator=(const BpeEncoding&) = delete;

    EncodingId id() const noexcept { return id_; }
    // Number of tokens of `text`, every special token of the encoding allowed (its text counts as
    // one token wherever it occurs). Text that is not valid UTF-8 is counted too: bytes outside
    // valid sequences form pieces of their own.
    std::size_t count(std::string_view text) const;
    // The token ids of `text`, with the same rules as `count`.
    std::vector<uint32_t> encode(std::string_view text) const;
    // The pieces the pre-tokeniser cuts from `text` (no special-token handling), for tests.
    std::vector<std::string_view> split(std::string_view text) const;

    struct Special {
        std::string_view text;
        uint32_t rank;
    };

private:
    friend std::expected<const BpeEncoding*, std::string> bpe_encoding(EncodingId id);
    BpeEncoding(EncodingId id, const RankTable* ranks);

    template <class Sink>
    void run(std::string_view text, Sink& sink) const;

    EncodingId id_;
    const RankTable* ranks_;  // shared, lives as long as the process
    std::vector<Special> specials_;
};

// The encoding, built once per process on first request (thread-safe). Fails only when its
// embedded table cannot be read, with a description of the fault.
std::expected<const BpeEncoding*, std::string> bpe_encoding(EncodingId id);

}  // namespace corvane::tokenizers
