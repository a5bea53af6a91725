// StructuredChatModel of corvane.providers: a chat model bound to a JSON Schema, made by
// `with_structured_output`.
#pragma once

#include <memory>

#include "core/interfaces.hpp"
#include "parsers/structured.hpp"
#include "python/frame.hpp"

namespace corvane::py {

// One structured-output model, held both as itself (for `invoke_structured`) and as the chat model
// the extractor hands out; both point to the same object, which never changes.
struct StructuredValue {
    static constexpr bool holds_python = true;
    std::shared_ptr<parsers::StructuredChatModel> structured;
    core::ChatModelPtr model;
};

ClassSpec& structured_chat_spec();

}  // namespace corvane::py
