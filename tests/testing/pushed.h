#pragma once
// Reading what a push answered.
#include "outbox/outbox.h"

namespace murlo::testing {

// The murl was saved and queued.
inline bool is_queued(const Pushed& pushed) {
  return pushed.has_value() && pushed->has_value();
}

// The outbox was full: refused without an error.
inline bool refused_as_full(const Pushed& pushed) {
  return pushed.has_value() && !pushed->has_value();
}

}  // namespace murlo::testing
