// What other binding files take from corvane.observability: the CostTracker class, whose core
// tracker the chat classes' `instrument` registers with a new event bus.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "observability/cost_tracker.hpp"
#include "python/frame.hpp"

namespace corvane::py {

struct CostTrackerValue {
    std::shared_ptr<observability::CostTracker> tracker;
};
ClassSpec& cost_tracker_spec();

// The entries of a price dict (the caller checked it is a dict): str keys and (input, output)
// tuples of numbers, each converted through the interpreter's float conversion with the dict, key
// and tuple held while that Python code runs. The first failing entry raises (the type-mismatch
// TypeError, or ValueError for a tuple that is not a pair).
void for_each_price(PyObject* dict, const std::function<void(std::string, observability::Price)>& each);

}  // namespace corvane::py
