// The wrapper chat classes of corvane.providers (race, fallback, timeout, cost cap, token budget,
// PII scrubbing, prompt caching, self-consistency). Each holds a ChatValue whose model is its
// wrapper; the chat-model extractor accepts them all, so they stack in any order.
#pragma once

#include "python/chat_model.hpp"

namespace corvane::py {

ClassSpec& fallback_chat_spec();
ClassSpec& race_chat_spec();
ClassSpec& timeout_chat_spec();
ClassSpec& token_budget_chat_spec();
ClassSpec& pii_scrubbing_chat_spec();
ClassSpec& prompt_caching_chat_spec();
ClassSpec& cost_capped_chat_spec();
ClassSpec& self_consistency_chat_spec();

}  // namespace corvane::py
