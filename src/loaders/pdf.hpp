// The PDF loader: one document per page (or one for the whole file) with the page's text.
//
// qpdf reads the file (cross-reference, object streams, filters, RC4/AES with the empty user
// password); the text of a page comes from our own reading of its content streams: text and
// position operators, line and word breaks from positions and TJ offsets, form XObjects, ToUnicode
// CMaps and the standard simple-font encodings with /Differences.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "loaders/loader.hpp"

namespace corvane::loaders {

// Per page: ids "{path}#p{n}", metadata "source", "page", "page_count", and "decode_error" = true
// on a page whose content could not be decoded (its content is then empty). Joined: one document,
// pages separated by form feeds, "decode_errors" listing failed pages. Fails only with
// "pdf load: {}" when the file cannot be read as PDF.
LoaderResult<Documents> load_pdf(const std::string& path, bool per_page);

// Same over bytes in memory (the fuzz target's entry).
LoaderResult<Documents> load_pdf_bytes(std::string_view bytes, const std::string& source, bool per_page);

}  // namespace corvane::loaders
