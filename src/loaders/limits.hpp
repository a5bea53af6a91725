// Limits on the outside input the loaders read: files, archives and service answers are
// untrusted, so every size, depth and page count that such input could push without end has a
// bound here. Each is listed in the README's table of limits.
#pragma once

#include <cstddef>
#include <cstdint>

namespace corvane::loaders {

// PDF, per page: decoded content bytes, those of form XObjects counted each time a form is drawn.
// A small compressed stream can inflate without bound; over it the page is a "decode_error" page.
inline constexpr std::size_t kMaxPageContent = std::size_t(128) << 20;
// PDF: form XObjects drawn inside forms deeper than this are not drawn.
inline constexpr int kMaxFormDepth = 12;
// PDF: nesting of the page tree (/Pages nodes from the root down to a page's parent). The PDF
// library walks the tree recursively, so a deeper file is refused before that walk with
// "pdf load: page tree nested deeper than 1024 levels". Real files nest a few levels.
inline constexpr std::size_t kMaxPageTreeDepth = 1024;
// PDF: decoded bytes of one font's ToUnicode CMap; a larger CMap is not read.
inline constexpr std::size_t kMaxToUnicodeBytes = std::size_t(16) << 20;
// PDF, per page: operators executed, those of form XObjects included each time a form is drawn,
// plus one per character code shown. A page over it becomes a "decode_error" page.
inline constexpr std::uint64_t kMaxPageWork = std::uint64_t(16) << 20;
// PDF: the work units one drawing of a form XObject costs besides its operators (looking the
// form up and saving the graphics state cost about as much as this many operators).
inline constexpr std::uint64_t kFormDrawWork = 32;
// PDF, per page: bytes of extracted text. Over it the page becomes a "decode_error" page.
inline constexpr std::size_t kMaxPageText = std::size_t(32) << 20;

// PDF, per file: decoded content bytes, work units and text bytes of all pages together. Pages may share one content
// stream, so a small file of many pages could otherwise repeat the per-page work and text many
// times over; a page that runs over what is left becomes a "decode_error" page.
inline constexpr std::size_t kMaxFileContent = std::size_t(1) << 30;
inline constexpr std::uint64_t kMaxFileWork = std::uint64_t(256) << 20;
inline constexpr std::size_t kMaxFileText = std::size_t(256) << 20;

// Network loaders: nesting of arrays and objects in a service's JSON body. Readers of service
// JSON walk it recursively (Jira's document format, Gmail's MIME parts); deeper bodies fail.
inline constexpr std::size_t kMaxJsonDepth = 512;
// Network loaders: pages in a row that add no document before the load fails with "paging did
// not end".
inline constexpr std::size_t kMaxBarrenPages = 100;
// Network loaders with a document limit: pages allowed beyond what the limit needs at full
// pages, as a factor of that need (plus the barren pages above).
inline constexpr std::size_t kPageSlackFactor = 10;
// Network loaders: the longest page cursor a service may hand back.
inline constexpr std::size_t kMaxCursorBytes = 64 * 1024;
// Network loaders: how many of the latest cursors are remembered to detect a repeat.
inline constexpr std::size_t kRememberedCursors = 8;

}  // namespace corvane::loaders
