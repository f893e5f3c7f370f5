#pragma once
// The coroutine type of every asynchronous operation.
//
// GCC 12 caveat: inside a coroutine, never create a lambda with owning captures or a
// brace-initialised aggregate with non-trivial members as a temporary inside a co_await
// expression (`co_await f([s = std::move(s)] {...})`, `co_await g(Rec{"x"})`): the compiler
// destroys it twice. Bind it to a named variable first and pass that.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace tovrel::async {

template <class T = void>
using Task = boost::asio::awaitable<T>;
using Executor = boost::asio::any_io_executor;

}  // namespace tovrel::async
