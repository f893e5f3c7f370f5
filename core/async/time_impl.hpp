#pragma once
// Template definition of first_of (include time.hpp, not this one). The racing itself is
// type-erased in time.cpp so that this header stays free of the heavy Asio headers.

#include <exception>
#include <optional>
#include <utility>

#include "core/async/task.hpp"
#include "core/async/time.hpp"

namespace tovrel::async {

namespace detail {
// Runs op into out (or its exception into error): the type-erased races take a Task<void>.
template <class T>
Task<void> run_into(Task<T> op, std::optional<T>& out, std::exception_ptr& error) {
  try {
    out.emplace(co_await std::move(op));
  } catch (...) {
    error = std::current_exception();
  }
}

// Races op against a timer of d; the loser is cancelled and awaited. True when op ended first.
Task<bool> first_of_erased(Task<void> op, Clock::duration d);
}  // namespace detail

template <class T>
Task<std::optional<T>> first_of(Task<T> op, Clock::duration d) {
  std::optional<T> out;
  std::exception_ptr error;
  const bool op_first =
      co_await detail::first_of_erased(detail::run_into(std::move(op), out, error), d);
  // An operation that finished despite losing the race keeps its value: dropping it could lose
  // what it already consumed.
  if (out) {
    co_return out;
  }
  if (op_first && error) {
    std::rethrow_exception(error);
  }
  co_return std::nullopt;
}

}  // namespace tovrel::async
