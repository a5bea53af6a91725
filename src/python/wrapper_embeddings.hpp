// The wrapper embedding classes of corvane.embeddings (race, fallback, timeout, retrying,
// rate-limited): each holds one shared handle to its wrapper, which extract_embeddings hands out.
#pragma once

#include "core/interfaces.hpp"
#include "python/frame.hpp"

namespace corvane::py {

struct WrapperEmbeddingsValue {
    static constexpr bool holds_python = true;
    core::EmbeddingsPtr handle;
};

ClassSpec& fallback_embeddings_spec();
ClassSpec& race_embeddings_spec();
ClassSpec& timeout_embeddings_spec();
ClassSpec& retrying_embeddings_spec();
ClassSpec& rate_limited_embeddings_spec();

}  // namespace corvane::py
