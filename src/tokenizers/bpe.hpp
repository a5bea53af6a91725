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
class BpeEncoding;

// Token counts of every suffix of one text, for callers that count text[start:] for many starts
// (a splitter that cuts chunk after chunk off the front). Built in one pass; a query walks only
// the few pieces from `start` until the pre-tokeniser falls back into step with the whole text's
// pieces (the patterns look only forward, so from a shared piece start on the pieces agree).
// Borrows the text, which must outlive it.
class SuffixCounts {
public:
    // Tokens of text[start:], equal to the encoding's count of that suffix.
    std::size_t count_from(std::size_t start) const;

private:
    friend class BpeEncoding;
    const BpeEncoding* encoding_ = nullptr;
    std::string_view text_;
    std::vector<std::size_t> starts_;      // every piece start, ascending, then text.size()
    std::vector<std::size_t> suffix_;      // tokens from starts_[i] to the end
    std::vector<std::size_t> specials_;    // start and end of each special token, in pairs
};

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
    // Counts of the suffixes of `text` (see SuffixCounts).
    SuffixCounts suffix_counts(std::string_view text) const;

    struct Special {
        std::string_view text;
        uint32_t rank;
    };

private:
    friend std::expected<const BpeEncoding*, std::string> bpe_encoding(EncodingId id);
    BpeEncoding(EncodingId id, const RankTable* ranks);

    friend class SuffixCounts;
    template <class Sink>
    void run(std::string_view text, Sink& sink) const;
    // Tokens of one piece the pre-tokeniser cut.
    std::size_t piece_tokens(const uint8_t* piece, std::size_t n) const;

    EncodingId id_;
    const RankTable* ranks_;  // shared, lives as long as the process
    std::vector<Special> specials_;
};

// The encoding, built once per process on first request (thread-safe). Fails only when its
// embedded table cannot be read, with a description of the fault.
std::expected<const BpeEncoding*, std::string> bpe_encoding(EncodingId id);

}  // namespace corvane::tokenizers
