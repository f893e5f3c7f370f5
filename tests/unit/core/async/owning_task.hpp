#pragma once
// A coroutine lambda's captures live in the lambda object, not in the coroutine frame. owning()
// moves the lambda into a frame of its own, so a spawned task may capture freely.

#include <utility>

#include "core/async/task.hpp"

namespace tovrel::async::testing {

template <class F>
auto owning(F f) -> decltype(f()) {
  co_return co_await f();
}

}  // namespace tovrel::async::testing
