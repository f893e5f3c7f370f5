/*
 * Draws a single progress bar on a terminal descriptor and keeps the last final event. emit,
 * called by the reporting side, updates a shared BarState under bar_mutex_. A ticker thread,
 * started only for a terminal target, renders a frame from that state every tick and writes it
 * outside the lock. A final event is stored under its own mutex, then finish_and_clear stops the
 * ticker, joins it and wipes the line; the destructor calls the same function, and the finished
 * flag makes a second call return at once. Each frame is cut to the terminal width and estimates
 * the rate from a bounded window of samples.
 */
#include "cli/human_progress.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <string_view>
#include <vector>

#include "cli/terminal_text.hpp"
#include "core/base/unicode.hpp"

namespace tovrel::cli {

namespace {

using namespace std::chrono_literals;

constexpr auto kTick = 120ms;
constexpr std::uint64_t kBarWidth = 30;
constexpr std::size_t kMaxSamples = 42;  // about five seconds of ticks for the rate
constexpr std::array<std::string_view, 8> kSpinner{"\u2801", "\u2802", "\u2804", "\u2840",
                                                   "\u2880", "\u2820", "\u2810", "\u2808"};

constexpr std::string_view kGreen = "\x1b[32m";
constexpr std::string_view kWhite = "\x1b[37m";
constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kClearToEnd = "\x1b[K";
constexpr std::string_view kClearLine = "\r\x1b[2K";

// Loops because write(2) may take only part of the buffer; EINTR retries, while any other error or
// a zero-byte write gives up silently.
void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return;  // a terminal that went away loses the bar, nothing else
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Width comes from an explicit columns value first, then the terminal's TIOCGWINSZ reply, then 80,
// so the result is never 0. It is asked on every frame, so a resized window shows on the next
// tick.
std::size_t terminal_columns(const BarTarget& target) {
  if (target.columns > 0) {
    return target.columns;
  }
  winsize ws{};
  if (::ioctl(target.fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) {
    return ws.ws_col;
  }
  return 80;
}

// Two decimals from KiB up, whole bytes below: 1536 gives 1.5, printed "1.50 KiB". The loop stops
// at EiB, the largest unit a uint64_t reaches.
std::string human_bytes(std::uint64_t n) {
  if (n < 1024) {
    return std::to_string(n) + " B";
  }
  static constexpr std::array<const char*, 6> kUnits{"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double value = static_cast<double>(n) / 1024.0;
  std::size_t unit = 0;
  while (value >= 1024.0 && unit + 1 < kUnits.size()) {
    value /= 1024.0;
    ++unit;
  }
  std::array<char, 32> buf{};
  std::snprintf(buf.data(), buf.size(), "%.2f %s", value, kUnits[unit]);
  return buf.data();
}

// Rounds to the nearest unit: 125 s gives (125+30)/60 = 2, "2m"; 5400 s is past 90 minutes, so
// (5400+1800)/3600 = 2, "2h".
std::string human_duration(std::uint64_t seconds) {
  if (seconds < 90) {
    return std::to_string(seconds) + "s";
  }
  if (seconds < 90 * 60) {
    return std::to_string((seconds + 30) / 60) + "m";
  }
  if (seconds < 36 * 3600) {
    return std::to_string((seconds + 1800) / 3600) + "h";
  }
  return std::to_string((seconds + 43200) / 86400) + "d";
}

// Terminal columns of one code point. Wide East Asian and emoji ranges count two; anything else
// one, which may overcount combining marks: a line cut early is harmless, a wrapped one is not.
std::size_t code_point_columns(char32_t cp) {
  static constexpr std::array<std::pair<char32_t, char32_t>, 15> kWide{{
      {0x1100, 0x115F},
      {0x2E80, 0x303E},
      {0x3041, 0x33FF},
      {0x3400, 0x4DBF},
      {0x4E00, 0x9FFF},
      {0xA000, 0xA4CF},
      {0xAC00, 0xD7A3},
      {0xF900, 0xFAFF},
      {0xFE30, 0xFE4F},
      {0xFF00, 0xFF60},
      {0xFFE0, 0xFFE6},
      {0x1F300, 0x1F64F},
      {0x1F900, 0x1F9FF},
      {0x20000, 0x2FFFD},
      {0x30000, 0x3FFFD},
  }};
  for (const auto& [lo, hi] : kWide) {
    if (cp >= lo && cp <= hi) {
      return 2;
    }
  }
  return 1;
}

// seq must be non-empty and one whole sequence. The mask 0x7F >> size keeps the lead byte's
// payload bits, e.g. 0x1F for a two-byte lead and 0x0F for a three-byte one, then each
// continuation byte adds six bits.
char32_t decode(std::string_view seq) {
  const auto b0 = static_cast<unsigned char>(seq[0]);
  if (seq.size() == 1) {
    return b0;
  }
  char32_t cp = b0 & (0x7F >> seq.size());
  for (std::size_t i = 1; i < seq.size(); ++i) {
    cp = (cp << 6) | (static_cast<unsigned char>(seq[i]) & 0x3F);
  }
  return cp;
}

// Builds one line of coloured pieces, cut to a number of columns.
class LineBuilder {
 public:
  // left_ counts the columns still free.
  explicit LineBuilder(std::size_t columns) : left_(columns) {}

  // Cuts only at code point boundaries. The first code point that does not fit sets left_ to zero,
  // so every later add writes nothing, even a narrower piece. A coloured piece is always followed
  // by a reset, also when cut, so its colour cannot spill into later pieces.
  void add(std::string_view text, std::string_view colour = {}) {
    if (left_ == 0 || text.empty()) {
      return;
    }
    out_ += colour;
    while (!text.empty()) {
      std::size_t len = utf8_sequence_length(text);
      if (len == 0) {
        len = 1;  // our own texts and sanitized ones are well formed; never loop
      }
      const std::size_t cols = code_point_columns(decode(text.substr(0, len)));
      if (cols > left_) {
        left_ = 0;
        break;
      }
      out_ += text.substr(0, len);
      left_ -= cols;
      text.remove_prefix(len);
    }
    if (!colour.empty()) {
      out_ += kReset;
    }
  }

  // Moves the text out; a second call returns an empty string.
  std::string take() { return std::move(out_); }

 private:
  std::size_t left_;
  std::string out_;
};

}  // namespace

BarTarget BarTarget::standard_error() {
  return BarTarget{.fd = STDERR_FILENO, .is_terminal = ::isatty(STDERR_FILENO) == 1};
}

HumanProgress::HumanProgress() : HumanProgress(BarTarget::standard_error()) {}

// The ticker captures this, so it must be joined before the members go; the destructor does that
// through finish_and_clear. For a non-terminal target no thread exists and emit only updates the
// state.
HumanProgress::HumanProgress(BarTarget target) : target_(target) {
  if (target_.is_terminal) {
    ticker_ = std::thread([this] { run_ticker(); });
  }
}

HumanProgress::~HumanProgress() {
  finish_and_clear();
}

void HumanProgress::emit(const progress::ProgressEvent& event) {
  const std::string_view phase = event.phase;
  if (progress::is_final_phase(phase)) {
    progress::ProgressEvent copy = event;
    {
      std::lock_guard lock(final_mutex_);
      final_ = std::move(copy);
    }
    // The final event is stored before the bar is finished, so final_event already returns it when
    // emit returns.
    finish_and_clear();
    return;
  }
  // Only these phases word themselves; the rest report counters.
  std::string_view phase_message;
  if (phase == progress::phase::preparing) {
    phase_message = "getting ready\u2026";
  } else if (phase == progress::phase::watching) {
    phase_message = "watching for new files\u2026";
  } else if (phase == progress::phase::waiting) {
    phase_message = "waiting for incoming files\u2026";
  } else if (phase == progress::phase::finalizing) {
    phase_message = "finishing\u2026";
  }

  std::string file_message;
  if (phase_message.empty() && event.currentFile) {
    // fileCount 0 counts as 1 file. filesDone 4 of 10 shows "[5/10]", and filesDone 10 of 10 is
    // clamped to "[10/10]".
    const std::uint64_t total = std::max<std::uint64_t>(event.fileCount, 1);
    const std::uint64_t n = std::min<std::uint64_t>(std::uint64_t{event.filesDone} + 1, total);
    // Appended: GCC 12 at -O3 warns falsely (-Wrestrict) on `"[" + std::to_string(n)`.
    file_message = "[";
    file_message += std::to_string(n) + "/" + std::to_string(total) + "] " +
                    terminal_safe_text(*event.currentFile);
  }

  std::lock_guard lock(bar_mutex_);
  // A worded phase returns before the counters are touched, so the bar keeps its last length and
  // position.
  if (!phase_message.empty()) {
    bar_.message = phase_message;
    return;
  }
  bar_.length = event.totalBytes;
  bar_.position = event.doneBytes;  // drawn by the next tick
  // Without a current file the previous message stays on the bar.
  if (event.currentFile) {
    bar_.message = std::move(file_message);
  }
}

std::optional<progress::ProgressEvent> HumanProgress::final_event() const {
  std::lock_guard lock(final_mutex_);
  return final_;
}

HumanProgress::BarState HumanProgress::bar_state() const {
  std::lock_guard lock(bar_mutex_);
  return bar_;
}

// A frame is drawn at once, then once per tick. The lock is dropped during the write, so a slow
// terminal does not hold up emit. The predicate ends the wait early once stopping_ is set and
// notified.
void HumanProgress::run_ticker() {
  std::unique_lock lock(bar_mutex_);
  while (!stopping_) {
    const std::string frame = render_frame(Clock::now());
    lock.unlock();
    write_all(target_.fd, frame);
    lock.lock();
    wake_.wait_for(lock, kTick, [this] { return stopping_; });
  }
}

// finish_mutex_ lets only one of the destructor and a final emit join the ticker. stopping_ is set
// under bar_mutex_ so the ticker's wait predicate sees it. The line is cleared only when a ticker
// ran, that is, on a terminal.
void HumanProgress::finish_and_clear() {
  std::lock_guard finish(finish_mutex_);
  {
    std::lock_guard lock(bar_mutex_);
    if (bar_.finished) {
      return;
    }
    bar_.finished = true;
    stopping_ = true;
  }
  wake_.notify_all();
  if (ticker_.joinable()) {
    ticker_.join();
    // After the join: no frame can follow the clearing.
    write_all(target_.fd, kClearLine);
  }
}

std::string HumanProgress::render_frame(Clock::time_point now) {
  // Rate from the positions of the last few seconds; a rewind starts the estimate over.
  if (!samples_.empty() && bar_.position < samples_.back().second) {
    samples_.clear();
  }
  samples_.emplace_back(now, bar_.position);
  if (samples_.size() > kMaxSamples) {
    samples_.pop_front();
  }
  double rate = 0;
  const auto elapsed =
      std::chrono::duration<double>(samples_.back().first - samples_.front().first);
  if (elapsed.count() > 0) {
    rate = static_cast<double>(samples_.back().second - samples_.front().second) / elapsed.count();
  }
  const std::uint64_t remaining =
      bar_.length > bar_.position ? bar_.length - bar_.position : std::uint64_t{0};
  std::string eta = "?";
  if (remaining == 0) {
    eta = "0s";
  } else if (rate >= 1.0) {
    eta = human_duration(static_cast<std::uint64_t>(static_cast<double>(remaining) / rate + 0.5));
  }

  // Example: position 50 of 200 gives 50*30/200 = 7 '=' then '>' and 22 spaces, 30 columns in all.
  // A full bar is 30 '=' with no '>'. A length of 0 gives '>' followed by 29 spaces.
  const std::uint64_t filled =
      bar_.length == 0 ? 0 : std::min(bar_.position, bar_.length) * kBarWidth / bar_.length;
  std::string done(filled, '=');
  std::string rest;
  if (filled < kBarWidth) {
    done += '>';
    rest.assign(kBarWidth - filled - 1, ' ');
  }

  const std::string_view spinner = kSpinner[spinner_frame_];
  spinner_frame_ = (spinner_frame_ + 1) % kSpinner.size();

  // One column spare: writing the last column makes some terminals wrap.
  LineBuilder line(terminal_columns(target_) - 1);
  line.add(spinner, kGreen);
  line.add(" [");
  line.add(done, kGreen);
  line.add(rest, kWhite);
  line.add("] " + human_bytes(bar_.position) + "/" + human_bytes(bar_.length) + " (" +
           human_bytes(static_cast<std::uint64_t>(rate)) + "/s, about " + eta + " left) ");
  line.add(bar_.message);
  // The leading "\r" returns to column 0 so each frame overwrites the last, and kClearToEnd erases
  // what a longer earlier frame left behind.
  std::string frame = "\r";
  frame += line.take();
  frame += kClearToEnd;
  return frame;
}

std::shared_ptr<HumanProgress> new_progress_bars() {
  return std::make_shared<HumanProgress>();
}

std::optional<progress::ProgressEvent> human_final_event(const HumanProgress& sink) {
  return sink.final_event();
}

}  // namespace tovrel::cli
