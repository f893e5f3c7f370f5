/*
 * Keeps a command failure as a chain of texts, outermost first: with_context puts each new text in
 * front, and line joins the whole chain after "error: ".
 */
#include "cli/cli_error.hpp"

#include <utility>

namespace tovrel::cli {

CommandError::CommandError(std::string message) {
  messages_.push_back(std::move(message));
}

CommandError CommandError::with_context(std::string context) && {
  messages_.insert(messages_.begin(), std::move(context));
  return std::move(*this);
}

std::string CommandError::line() const {
  std::string out = "error: ";
  for (std::size_t i = 0; i < messages_.size(); ++i) {
    if (i > 0) out += ": ";
    out += messages_[i];
  }
  return out;
}

}  // namespace tovrel::cli
