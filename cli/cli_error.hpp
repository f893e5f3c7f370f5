#pragma once
// The error value of the command layer: the texts a command wrapped around a failure, outermost
// first, down to the text of the failure that started it.

#include <string>
#include <vector>

namespace tovrel::cli {

class CommandError {
 public:
  // A chain of one message: the failure itself, already worded for the user.
  explicit CommandError(std::string message);

  // Wraps the chain in a context text, which becomes its outermost message.
  CommandError with_context(std::string context) &&;

  // Outermost first; never empty.
  const std::vector<std::string>& messages() const { return messages_; }

  // "error: " and the messages joined by ": ", without the line feed.
  std::string line() const;

  bool operator==(const CommandError&) const = default;

 private:
  std::vector<std::string> messages_;
};

}  // namespace tovrel::cli
