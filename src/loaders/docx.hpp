// The DOCX loader: the running text of a Word document's main part as one document.
#pragma once

#include <string>

#include "loaders/loader.hpp"

namespace corvane::loaders {

// Paragraph ends and <w:br/> become line feeds, <w:tab/> a tab; only text inside w:t counts;
// trailing line feeds are removed.
LoaderResult<Documents> load_docx(const std::string& path);

// The text of a word/document.xml part, or the "docx xml parse: …" / "docx xml unescape: …" text.
std::expected<std::string, std::string> docx_text(std::string_view xml);

}  // namespace corvane::loaders
