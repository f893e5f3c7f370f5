#pragma once
// Template definitions of runtime.hpp (include that header, not this one). The Asio machinery
// stays in runtime.cpp: these only wrap the value-returning forms around type-erased functions.

#include <exception>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "core/async/runtime.hpp"
#include "core/async/task.hpp"
#include "core/base/error.hpp"

namespace tovrel::async {

namespace detail {
// Runs job on the blocking pool; the caller resumes on its own executor. Returns the what() of
// an exception that escaped job, or nothing.
Task<std::optional<std::string>> run_blocking_erased(std::function<void()> job);
}  // namespace detail

template <class T>
T Runtime::block_on(Task<T> task) {
  if constexpr (std::is_void_v<T>) {
    block_on_erased(std::move(task));
  } else {
    std::optional<T> out;
    block_on_erased([](Task<T> t, std::optional<T>& o) -> Task<void> {
      o.emplace(co_await std::move(t));
    }(std::move(task), out));
    return std::move(*out);
  }
}

template <class F>
Task<std::expected<std::invoke_result_t<F>, std::string>> run_blocking(F f) {
  using R = std::invoke_result_t<F>;
  if constexpr (std::is_void_v<R>) {
    std::optional<std::string> err = co_await detail::run_blocking_erased([&f] { f(); });
    if (err) {
      co_return std::unexpected(std::move(*err));
    }
    co_return std::expected<void, std::string>{};
  } else {
    // The job writes into this frame; the frame waits for the job, so it outlives it.
    std::optional<R> out;
    std::optional<std::string> err =
        co_await detail::run_blocking_erased([&f, &out] { out.emplace(f()); });
    if (err) {
      co_return std::unexpected(std::move(*err));
    }
    co_return std::move(*out);
  }
}

template <class F>
Task<std::invoke_result_t<F>> run_blocking_result(F f) {
  // The job refers to f in this frame rather than owning a copy: see replace_file_atomically_from
  // on GCC 12 and prvalue jobs that own strings.
  auto outcome = co_await run_blocking([&f] { return f(); });
  if (!outcome) {
    co_return std::unexpected(core_error_from_io_text("background task failed"));
  }
  co_return std::move(*outcome);
}

}  // namespace tovrel::async
