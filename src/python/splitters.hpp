// What other bindings take from the splitter classes of corvane.splitters.
#pragma once

#include <memory>

#include "python/frame.hpp"
#include "splitters/chunks.hpp"

namespace corvane::py {

// A copy of the splitter held by a RecursiveCharacterSplitter, MarkdownHeaderSplitter or
// HtmlHeaderSplitter object (tried in this order), so later use of the object cannot reach it;
// TypeError with the caller's fixed `text` for any other object.
std::shared_ptr<const splitters::ChildSplitter> child_splitter_from_py(PyObject* o, const char* text);

}  // namespace corvane::py
