// What other binding files take from corvane.observability: the CostTracker class, whose core
// tracker the chat classes' `instrument` registers with a new event bus.
#pragma once

#include <memory>

#include "observability/cost_tracker.hpp"
#include "python/frame.hpp"

namespace corvane::py {

struct CostTrackerValue {
    std::shared_ptr<observability::CostTracker> tracker;
};
ClassSpec& cost_tracker_spec();

}  // namespace corvane::py
