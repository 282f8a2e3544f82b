#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "link/controller.h"

namespace kelvo::test {

// Runs the controller's tick every 50 ms, as a front end's timer does, until done() holds or
// the limit passes. Returns whether done() held.
inline bool TickUntil(Controller& c, const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto start = std::chrono::steady_clock::now();
  auto next = start;
  while (!done()) {
    if (std::chrono::steady_clock::now() - start > limit) return false;
    next += std::chrono::milliseconds(50);
    std::this_thread::sleep_until(next);
    c.OnTimer();
  }
  return true;
}

}  // namespace kelvo::test
