/*
 * Tests the two progress sinks and the filter for terminal text. JsonProgress writes each
 * ProgressEvent as one compact JSON line with keys in a fixed order and unset optional fields left
 * out. It keeps whole lines when emits run on several threads and remembers the last final event.
 * HumanProgress keeps a bar state of length, position and message that follows the events; on a
 * terminal it redraws frames on a timer and clears the line at the end, and otherwise it draws
 * nothing. File names, links and errors pass through terminal_safe_text, which replaces controls,
 * bidirectional formatting characters and broken UTF-8 with U+FFFD. A Pipe takes the place of
 * standard error so drawn bytes can be read back.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/human_progress.hpp"
#include "cli/json_progress.hpp"
#include "cli/terminal_text.hpp"

namespace tovrel::cli {
namespace {

using progress::ProgressEvent;

// Only identity and phase are set; the counters keep their zero defaults.
ProgressEvent status_event(std::string phase) {
  ProgressEvent e;
  e.taskId = "incoming";
  e.kind = "download";
  e.phase = std::move(phase);
  return e;
}

// An upload event with byte counters; the other fields keep their defaults.
ProgressEvent counters_event(std::string phase, std::uint64_t done, std::uint64_t total) {
  ProgressEvent e;
  e.taskId = "send";
  e.kind = "upload";
  e.phase = std::move(phase);
  e.doneBytes = done;
  e.totalBytes = total;
  return e;
}

// A pipe standing in for standard error; the read end never blocks.
struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() {
    // The read end is made non-blocking because the write end stays open, so a read on an empty
    // pipe would otherwise wait for ever.
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  }
  ~Pipe() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  std::string drain() const {
    std::string out;
    char buf[4096];
    ssize_t n;
    // Stops at the first read that yields no bytes, which is -1 with EAGAIN once the pipe is
    // empty.
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
};

TEST(JsonProgress, WritesOneCompactLinePerEventInKeyOrder) {
  ProgressEvent full = counters_event("transferring", 1536, 4096);
  full.speedBps = 512;
  full.etaSeconds = 5;
  full.fileCount = 3;
  full.filesDone = 1;
  full.currentFile = "dir/\"q\" \\ caf\xC3\xA9\n\x01.txt";
  full.link = "https://tovrel.example/t/abc";
  full.slug = "abc";
  full.destDir = "/tmp/out";
  // An empty error is still written as "error":"", while an unset one is left out.
  full.error = "";

  ProgressEvent no_eta = counters_event("verifying", 10, 20);
  no_eta.speedBps = 7;
  no_eta.fileCount = 2;
  no_eta.currentFile = "b.bin";

  ProgressEvent failed = status_event("error");
  failed.destDir = "/d";
  failed.error = "network error: timed out";

  ProgressEvent bad_utf8 = status_event("waiting");
  bad_utf8.error = "x\xFFy";

  const std::vector<std::pair<ProgressEvent, std::string>> cases = {
      {status_event("cancelled"),
       R"({"taskId":"incoming","kind":"download","phase":"cancelled","doneBytes":0,)"
       R"("totalBytes":0,"speedBps":0,"fileCount":0,"filesDone":0})"},
      {full,
       R"({"taskId":"send","kind":"upload","phase":"transferring","doneBytes":1536,)"
       R"("totalBytes":4096,"speedBps":512,"etaSeconds":5,"fileCount":3,"filesDone":1,)"
       R"("currentFile":"dir/\"q\" \\ café\n\u0001.txt","link":"https://tovrel.example/t/abc",)"
       R"("slug":"abc","destDir":"/tmp/out","error":""})"},
      {no_eta,
       R"({"taskId":"send","kind":"upload","phase":"verifying","doneBytes":10,"totalBytes":20,)"
       R"("speedBps":7,"fileCount":2,"filesDone":0,"currentFile":"b.bin"})"},
      {failed,
       R"({"taskId":"incoming","kind":"download","phase":"error","doneBytes":0,"totalBytes":0,)"
       R"("speedBps":0,"fileCount":0,"filesDone":0,"destDir":"/d",)"
       R"("error":"network error: timed out"})"},
      {bad_utf8,
       R"({"taskId":"incoming","kind":"download","phase":"waiting","doneBytes":0,"totalBytes":0,)"
       R"("speedBps":0,"fileCount":0,"filesDone":0,"error":"x)"
       "\xEF\xBF\xBD"
       R"(y"})"},
  };
  for (const auto& [event, line] : cases) {
    std::ostringstream out;
    JsonProgress sink(out);
    sink.emit(event);
    EXPECT_EQ(out.str(), line + "\n") << line;
  }

  // The largest 64-bit and 32-bit values print in full, with no rounding or exponent form.
  ProgressEvent max = counters_event("transferring", UINT64_MAX, UINT64_MAX);
  max.fileCount = UINT32_MAX;
  std::ostringstream out;
  JsonProgress(out).emit(max);
  EXPECT_NE(out.str().find(R"("doneBytes":18446744073709551615,)"), std::string::npos);
  EXPECT_NE(out.str().find(R"("fileCount":4294967295,)"), std::string::npos);
}

// Only events with a final phase, such as "error" and "done" here, replace the stored one, and a
// later final event replaces an earlier one. Four emits still make four lines, final or not.
TEST(JsonProgress, KeepsTheLastFinalEvent) {
  std::ostringstream out;
  JsonProgress sink(out);
  EXPECT_FALSE(json_final_event(sink));
  sink.emit(counters_event("transferring", 1, 2));
  EXPECT_FALSE(json_final_event(sink));

  ProgressEvent first = status_event("error");
  first.error = "boom";
  sink.emit(first);
  ProgressEvent second = counters_event("done", 2, 2);
  second.link = "L";
  sink.emit(second);
  sink.emit(counters_event("transferring", 2, 2));  // not final: the stored one stays
  EXPECT_EQ(json_final_event(sink), second);

  std::size_t lines = 0;
  for (char c : out.str()) {
    lines += c == '\n';
  }
  EXPECT_EQ(lines, 4u) << "every event is a line, the final ones too";
}

// Four threads each emit 200 events whose 300-byte names tell them apart. All 800 lines must come
// out whole, which needs each emit to write its full line before another begins.
TEST(JsonProgress, ConcurrentEmitsNeverMixLines) {
  std::ostringstream out;
  JsonProgress sink(out);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&sink, t] {
      ProgressEvent e = counters_event("transferring", static_cast<std::uint64_t>(t), 100);
      e.currentFile = std::string(300, static_cast<char>('a' + t));
      for (int i = 0; i < 200; ++i) {
        sink.emit(e);
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  std::istringstream in(out.str());
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    ++count;
    // Each thread's doneBytes is its number, 0 to 3, a single digit right after the 12-character
    // key text "doneBytes":.
    const auto t = line[line.find(R"("doneBytes":)") + 12] - '0';
    ASSERT_EQ(line, R"({"taskId":"send","kind":"upload","phase":"transferring","doneBytes":)" +
                        std::to_string(t) +
                        R"(,"totalBytes":100,"speedBps":0,"fileCount":0,"filesDone":0,)"
                        R"("currentFile":")" +
                        std::string(300, static_cast<char>('a' + t)) + R"("})");
  }
  EXPECT_EQ(count, 800);
}

TEST(HumanProgress, BarFollowsTheEvents) {
  struct Step {
    ProgressEvent event;
    std::uint64_t length;
    std::uint64_t position;
    std::string message;
  };
  auto with_file = [](ProgressEvent e, std::string file, std::uint32_t count, std::uint32_t done) {
    e.currentFile = std::move(file);
    e.fileCount = count;
    e.filesDone = done;
    return e;
  };
  // The error text of a "waiting" event does not show; the step list below expects the fixed
  // waiting message.
  ProgressEvent waiting = status_event("waiting");
  waiting.error = "Connection interrupted. Retrying\u2026";

  // One run, step by step: each row is the bar after that event.
  const std::vector<Step> steps = {
      {counters_event("preparing", 0, 1000), 0, 0, "getting ready\u2026"},
      {with_file(counters_event("transferring", 10, 1000), "a.txt", 0, 0), 1000, 10, "[1/1] a.txt"},
      {counters_event("transferring", 20, 1000), 1000, 20, "[1/1] a.txt"},  // message kept
      {with_file(counters_event("verifying", 900, 2000), "b", 5, 5), 2000, 900, "[5/5] b"},
      {with_file(counters_event("transferring", 950, 2000), "c", 5, 2), 2000, 950, "[3/5] c"},
      {counters_event("finalizing", 5, 5), 2000, 950, "finishing\u2026"},
      {counters_event("watching", 7, 7), 2000, 950, "watching for new files\u2026"},
      {waiting, 2000, 950, "waiting for incoming files\u2026"},
      {with_file(counters_event("transferring", 1, 2), "\x1b]0;owned\x07name\xC2\x9B", 1, 0), 2, 1,
       "[1/1] \xEF\xBF\xBD]0;owned\xEF\xBF\xBDname\xEF\xBF\xBD"},
  };
  Pipe pipe;
  // Not a terminal: the state is kept up to date but nothing is drawn.
  HumanProgress sink(BarTarget{.fd = pipe.fds[1], .is_terminal = false});
  for (std::size_t i = 0; i < steps.size(); ++i) {
    sink.emit(steps[i].event);
    const auto bar = sink.bar_state();
    EXPECT_EQ(bar.length, steps[i].length) << "step " << i;
    EXPECT_EQ(bar.position, steps[i].position) << "step " << i;
    EXPECT_EQ(bar.message, steps[i].message) << "step " << i;
    EXPECT_FALSE(bar.finished);
  }
}

TEST(HumanProgress, NotATerminalDrawsNothingAndStillKeepsTheFinalEvent) {
  Pipe pipe;
  {
    HumanProgress sink(BarTarget{.fd = pipe.fds[1], .is_terminal = false});
    ProgressEvent e = counters_event("transferring", 5, 10);
    e.currentFile = "a.txt";
    sink.emit(e);
    // Gives a redraw timer time to run if one were started; none may draw here.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    sink.emit(status_event("cancelled"));
    ProgressEvent done = counters_event("done", 10, 10);
    sink.emit(done);  // the second final event wins
    // "cancelled" and then "done" are both final, and the later one is kept.
    EXPECT_EQ(human_final_event(sink), done);
    EXPECT_TRUE(sink.bar_state().finished);
  }
  EXPECT_EQ(pipe.drain(), "");
}

// Columns a frame takes on the terminal: colour and clearing sequences take none.
std::size_t visible_columns(std::string_view frame) {
  std::size_t cols = 0;
  for (std::size_t i = 0; i < frame.size(); ++i) {
    if (frame[i] == '\x1b') {
      i = frame.find_first_of("mK", i);
      continue;
    }
    cols += (static_cast<unsigned char>(frame[i]) & 0xC0) != 0x80;  // one per code point
  }
  return cols;
}

// Each frame starts after a carriage return and runs to the next one or to the end; bytes before
// the first are dropped. When next is npos the length wraps to a huge value and substr takes the
// rest.
std::vector<std::string> frames_of(const std::string& drawn) {
  std::vector<std::string> frames;
  for (std::size_t at = drawn.find('\r'); at != std::string::npos;) {
    const std::size_t next = drawn.find('\r', at + 1);
    frames.push_back(drawn.substr(at + 1, next - at - 1));
    at = next;
  }
  return frames;
}

TEST(HumanProgress, TerminalGetsFramesThenAClearedLine) {
  Pipe pipe;
  HumanProgress sink(BarTarget{.fd = pipe.fds[1], .is_terminal = true, .columns = 200});
  ProgressEvent e = counters_event("transferring", 512, 1024);
  e.currentFile = "evil\x1b[2Jname";
  e.fileCount = 2;
  sink.emit(e);
  // 300 ms lets the timer redraw with no new event, so at least two drawn frames come before the
  // final clear.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  sink.emit(status_event("error"));
  const std::vector<std::string> frames = frames_of(pipe.drain());

  // Redrawn on the tick without waiting for events, then cleared.
  ASSERT_GE(frames.size(), 3u);
  EXPECT_EQ(frames.back(), "\x1b[2K");
  const std::string& last = frames[frames.size() - 2];
  // 512 of 1024 bytes fills half the bar, each part in its own colour sequence, and the sizes are
  // in 1024 steps, so 1024 bytes shows as "1.00 KiB".
  EXPECT_NE(last.find("[\x1b[32m===============>\x1b[0m\x1b[37m              \x1b[0m] "
                      "512 B/1.00 KiB ("),
            std::string::npos)
      << last;
  // The frame ends with the time left, the file index [1/2] (no file done, two files), the name
  // with its escape byte replaced, and the clearing sequence.
  EXPECT_TRUE(last.ends_with(" left) [1/2] evil\xEF\xBF\xBD[2Jname\x1b[K")) << last;

  // Finished: the ticker is gone, nothing more is drawn.
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  sink.emit(counters_event("transferring", 1, 2));
  EXPECT_EQ(pipe.drain(), "");
}

TEST(HumanProgress, FramesFitTheTerminalWidth) {
  Pipe pipe;
  {
    // 60 columns allow at most 59 visible per frame, so the 100-character name followed by two
    // three-byte UTF-8 characters must be cut.
    HumanProgress sink(BarTarget{.fd = pipe.fds[1], .is_terminal = true, .columns = 60});
    ProgressEvent e = counters_event("transferring", 100, 1000);
    e.currentFile = std::string(100, 'x') + "\xE6\x97\xA5\xE6\x9C\xAC";
    sink.emit(e);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }  // destruction without a final event still clears the line
  const std::vector<std::string> frames = frames_of(pipe.drain());
  ASSERT_GE(frames.size(), 2u);
  EXPECT_EQ(frames.back(), "\x1b[2K");
  for (const std::string& frame : frames) {
    EXPECT_LE(visible_columns(frame), 59u) << frame;
  }
}

// Tab, newline, carriage return, NUL, DEL, C1 controls and a lone 0x9B byte (invalid UTF-8) each
// become one U+FFFD, while the no-break space is kept. A multi-byte sequence cut off at the end of
// the text also becomes one U+FFFD.
TEST(TerminalSafeText, ReplacesControlsAndBrokenUtf8) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain name.txt", "plain name.txt"},
      {"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80",
       "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80"},
      {"a\x1b[31mb", "a\xEF\xBF\xBD[31mb"},
      {"tab\tnl\ncr\rnul" + std::string(1, '\0'),
       "tab\xEF\xBF\xBDnl\xEF\xBF\xBD"
       "cr\xEF\xBF\xBDnul\xEF\xBF\xBD"},
      {"del\x7F", "del\xEF\xBF\xBD"},
      {"c1 \xC2\x80 \xC2\x9B \xC2\x9F end", "c1 \xEF\xBF\xBD \xEF\xBF\xBD \xEF\xBF\xBD end"},
      {"nbsp \xC2\xA0 kept", "nbsp \xC2\xA0 kept"},
      {"raw csi \x9B"
       "2J",
       "raw csi \xEF\xBF\xBD"
       "2J"},
      {"", ""},
      // Each embedding, override and isolate; the characters around both ranges stay.
      {"\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD\xE2\x80\xAE",
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xE2\x81\xA6\xE2\x81\xA7\xE2\x81\xA8\xE2\x81\xA9",
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA",
       "\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA"},
      {"report\xE2\x80\xAEtxt.exe", "report\xEF\xBF\xBDtxt.exe"},
      {"cut \xE2\x80", "cut \xEF\xBF\xBD"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(terminal_safe_text(in), out) << in;
  }
}

}  // namespace
}  // namespace tovrel::cli
