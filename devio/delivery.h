// How a subscription wants its events: queued for the application's run-loop thread, or
// called at once on the producing thread. Passed as an int; other values are accepted and
// register nothing.
#pragma once

namespace devio {

struct Delivery {
  enum : int {
    RunLoop = 0,
    Immediate = 1,
  };
};

}  // namespace devio
