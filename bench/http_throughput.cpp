// Throughput of the HTTP client against the curl program over loopback.
//
// Moves 1 GiB three ways - one GET, eight concurrent range GETs, one PUT streamed from a file -
// through HttpClient and through curl, and prints throughput and CPU seconds per GiB side by
// side, plus this process's peak memory. The server is a small forked process of its own, so
// its CPU counts for neither side.
//
// The downloads hand the body to a sink, as bulk downloads do; one more row reads the GET's body
// in chunks (next_chunk), as the service calls do.
//
// One more row runs 24 streamed PUTs of 64 MiB files at once, as the upload engine does at most,
// against one curl process uploading the same files in parallel.
//
// Usage: bench_http_throughput [runs=3] [get|chunks|ranges|put|puts]   (the best of `runs` counts
// for each side; naming one transfer runs only it, through HttpClient only, for profiling)

#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.hpp"
#include "core/async/runtime.hpp"
#include "core/async/task_group.hpp"
#include "core/net/http_client.hpp"

namespace {

using namespace tovrel;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kGiB = 1ull << 30;
constexpr int kRanges = 8;
// The upload engine's most concurrent PUTs, each of a file this large.
constexpr int kPuts = 24;
constexpr std::uint64_t kPutSize = 64ull * 1024 * 1024;
constexpr std::size_t kPiece = 4 * 1024 * 1024;  // the upload engine's read size

// ---- the server (a forked child) -----------------------------------------------------------

bool read_head(int fd, std::string& buf, std::string& head) {
  for (;;) {
    if (auto pos = buf.find("\r\n\r\n"); pos != std::string::npos) {
      head = buf.substr(0, pos + 4);
      buf.erase(0, pos + 4);
      return true;
    }
    char tmp[4096];
    const ssize_t n = recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) {
      return false;
    }
    buf.append(tmp, static_cast<std::size_t>(n));
  }
}

std::string header_value(const std::string& head, const std::string& lower_name) {
  std::string lower = head;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  const auto pos = lower.find("\r\n" + lower_name + ":");
  if (pos == std::string::npos) {
    return {};
  }
  const auto start = pos + 2 + lower_name.size() + 1;
  const auto end = head.find("\r\n", start);
  std::string v = head.substr(start, end - start);
  while (!v.empty() && v.front() == ' ') {
    v.erase(0, 1);
  }
  return v;
}

using bench::send_all;

void serve(int fd) {
  static const std::string block(4 * 1024 * 1024, 'd');
  std::vector<char> sink(1024 * 1024);
  std::string buf;
  std::string head;
  while (read_head(fd, buf, head)) {
    if (head.starts_with("PUT ")) {
      std::uint64_t left = std::stoull(header_value(head, "content-length"));
      const std::size_t take = std::min<std::uint64_t>(left, buf.size());
      left -= take;
      buf.erase(0, take);
      while (left > 0) {
        const ssize_t n = recv(fd, sink.data(), std::min<std::uint64_t>(sink.size(), left), 0);
        if (n <= 0) {
          return;
        }
        left -= static_cast<std::uint64_t>(n);
      }
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
      if (!send_all(fd, answer.data(), answer.size())) {
        return;
      }
      continue;
    }
    std::uint64_t first = 0;
    std::uint64_t last = kGiB - 1;
    std::string status = "200 OK";
    std::string extra;
    if (const auto range = header_value(head, "range"); range.starts_with("bytes=")) {
      const auto dash = range.find('-');
      first = std::stoull(range.substr(6, dash - 6));
      last = std::stoull(range.substr(dash + 1));
      status = "206 Partial Content";
      extra = "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
              std::to_string(kGiB) + "\r\n";
    }
    std::uint64_t left = last - first + 1;
    const std::string answer = "HTTP/1.1 " + status +
                               "\r\nContent-Length: " + std::to_string(left) + "\r\n" + extra +
                               "\r\n";
    if (!send_all(fd, answer.data(), answer.size())) {
      return;
    }
    while (left > 0) {
      const std::size_t n = std::min<std::uint64_t>(left, block.size());
      if (!send_all(fd, block.data(), n)) {
        return;
      }
      left -= n;
    }
  }
}

// Forks the server; returns its pid and port.
std::pair<pid_t, int> start_server() {
  const auto [listener, port] = bench::listen_on_loopback(64, "server");
  const pid_t pid = fork();
  if (pid == 0) {
    for (;;) {
      const int fd = accept(listener, nullptr, nullptr);
      if (fd < 0) {
        continue;
      }
      std::thread([fd] {
        serve(fd);
        close(fd);
      }).detach();
    }
  }
  close(listener);
  return {pid, port};
}

// ---- measuring ------------------------------------------------------------------------------

double cpu_of(const rusage& u) {
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Sample {
  double seconds = 0;
  double cpu = 0;
  bool ok = false;
};

Sample measure_self(const std::function<bool()>& run) {
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  const auto t0 = Clock::now();
  const bool ok = run();
  const auto t1 = Clock::now();
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  return {std::chrono::duration<double>(t1 - t0).count(), cpu_of(after) - cpu_of(before), ok};
}

// Runs the commands at once and sums their CPU.
Sample measure_curl(const std::vector<std::vector<std::string>>& commands) {
  const auto t0 = Clock::now();
  std::vector<pid_t> pids;
  for (const auto& cmd : commands) {
    const pid_t pid = fork();
    if (pid == 0) {
      // curl's parallel mode draws a progress meter that -s does not silence.
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 2);
      std::vector<char*> argv;
      for (const auto& a : cmd) {
        argv.push_back(const_cast<char*>(a.c_str()));
      }
      argv.push_back(nullptr);
      execvp("curl", argv.data());
      _exit(127);
    }
    pids.push_back(pid);
  }
  Sample s;
  s.ok = true;
  for (const pid_t pid : pids) {
    int status = 0;
    rusage u{};
    wait4(pid, &status, 0, &u);
    s.cpu += cpu_of(u);
    s.ok = s.ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  s.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  return s;
}

// The most heap this process had in use at once, sampled every 5 ms. Beside the peak resident
// size it tells the client's own memory from what the allocator keeps for reuse.
class HeapSampler {
 public:
  HeapSampler()
      : thread_([this] {
          while (!stop_.load()) {
            const struct mallinfo2 mi = mallinfo2();
            peak_ = std::max<std::size_t>(peak_.load(), mi.uordblks + mi.hblkhd);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
        }) {}
  ~HeapSampler() { stop(); }
  double stop() {
    if (thread_.joinable()) {
      stop_ = true;
      thread_.join();
    }
    return static_cast<double>(peak_.load()) / (1024.0 * 1024.0);
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> peak_{0};
  std::thread thread_;
};

void print_memory(HeapSampler& heap) {
  rusage self{};
  getrusage(RUSAGE_SELF, &self);
  const double heap_peak = heap.stop();
  std::printf("peak memory of this process: %.1f MiB resident, %.1f MiB heap in use\n",
              static_cast<double>(self.ru_maxrss) / 1024.0, heap_peak);
}

// ---- the client side ------------------------------------------------------------------------

// Counts the body where it arrives, as a download writing into its file would take it.
class CountingSink : public net::BodySink {
 public:
  VoidResult take(std::string_view piece) override {
    bytes += piece.size();
    return {};
  }
  std::uint64_t bytes = 0;
};

async::Task<bool> drain(net::HttpExchange ex, std::uint64_t expected) {
  if (auto head = co_await ex.wait_response(); !head || ex.status() / 100 != 2) {
    co_return false;
  }
  auto sink = std::make_shared<CountingSink>();
  ex.attach_sink(sink);
  if (auto done = co_await ex.wait_body_taken(); !done) {
    co_return false;
  }
  co_return sink->bytes == expected;
}

// The body piece by piece through next_chunk, as the service calls read it.
async::Task<bool> drain_chunks(net::HttpExchange ex, std::uint64_t expected) {
  if (auto head = co_await ex.wait_response(); !head || ex.status() / 100 != 2) {
    co_return false;
  }
  std::uint64_t got = 0;
  for (;;) {
    auto c = co_await ex.next_chunk();
    if (!c) {
      co_return false;
    }
    if (!*c) {
      break;
    }
    got += c.value()->size();
    ex.recycle(std::move(**c));
  }
  co_return got == expected;
}

async::Task<bool> ranged_gets(const net::HttpClient& client, std::string url) {
  async::TaskGroup group(co_await boost::asio::this_coro::executor);
  auto ok = std::make_shared<std::atomic<bool>>(true);
  const std::uint64_t span = kGiB / kRanges;
  for (int i = 0; i < kRanges; ++i) {
    const std::uint64_t first = span * static_cast<std::uint64_t>(i);
    net::HttpRequest req{
        net::HttpMethod::Get,
        url,
        {{"Range", "bytes=" + std::to_string(first) + "-" + std::to_string(first + span - 1)}},
        {}};
    req.bulk = true;  // as the download engine's range requests
    group.spawn([](net::HttpExchange ex, std::uint64_t n,
                   std::shared_ptr<std::atomic<bool>> ok) -> async::Task<VoidResult> {
      if (!co_await drain(std::move(ex), n)) {
        ok->store(false);
      }
      co_return VoidResult{};
    }(client.start(std::move(req)), span, ok));
  }
  co_await group.join();
  co_return ok->load();
}

// Reads its pieces from the file on the blocking pool, each into the memory of the piece handed
// back before, as the upload engine does.
class FileSource : public net::BodySource {
 public:
  FileSource(int fd, std::uint64_t length) : fd_(fd), length_(length) {}
  void recycle(std::string spent) override { spare_ = std::move(spent); }
  async::Task<Result<std::string>> next_chunk() override {
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, length_ - offset_));
    if (n == 0) {
      co_return std::string();
    }
    const int fd = fd_;
    const auto offset = static_cast<off_t>(offset_);
    auto read = [fd, n, offset, buf = std::move(spare_)]() mutable {
      buf.resize_and_overwrite(n, [&](char* p, std::size_t cap) {
        std::size_t done = 0;
        while (done < cap) {
          const ssize_t r = pread(fd, p + done, cap - done, offset + static_cast<off_t>(done));
          if (r <= 0) {
            break;
          }
          done += static_cast<std::size_t>(r);
        }
        return done;
      });
      return std::move(buf);
    };
    auto piece = co_await async::run_blocking(std::move(read));
    spare_ = std::string();
    if (!piece || piece->size() != n) {
      co_return fail(CoreError::io("read failed"));
    }
    offset_ += n;
    co_return std::move(*piece);
  }

 private:
  int fd_;
  std::uint64_t length_;
  std::uint64_t offset_ = 0;
  std::string spare_;
};

// Every PUT streams a file of its own, all at once.
async::Task<bool> parallel_puts(const net::HttpClient& client, std::string url,
                                std::vector<std::string> files) {
  async::TaskGroup group(co_await boost::asio::this_coro::executor);
  auto ok = std::make_shared<std::atomic<bool>>(true);
  std::vector<int> fds;
  for (const auto& file : files) {
    fds.push_back(open(file.c_str(), O_RDONLY));
    auto source = std::make_shared<FileSource>(fds.back(), kPutSize);
    net::HttpRequest req{net::HttpMethod::Put, url, {}, net::StreamBody{source, kPutSize}};
    req.bulk = true;  // as the upload engine's storage PUTs
    group.spawn(
        [](net::HttpExchange ex, std::shared_ptr<std::atomic<bool>> ok) -> async::Task<VoidResult> {
          if (!co_await drain(std::move(ex), 2)) {
            ok->store(false);
          }
          co_return VoidResult{};
        }(client.start(std::move(req)), ok));
  }
  co_await group.join();
  for (const int fd : fds) {
    close(fd);
  }
  co_return ok->load();
}

std::string make_upload_file(std::uint64_t size, const char* tag) {
  std::string name = "tovrel-bench-";
  name += tag;
  name += "-";
  name += std::to_string(getpid());
  const auto path = std::filesystem::temp_directory_path() / name;
  const int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
  const std::string block(4 * 1024 * 1024, 'u');
  for (std::uint64_t done = 0; done < size; done += block.size()) {
    if (write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) {
      std::perror("write");
      std::exit(1);
    }
  }
  // Written back before the measuring starts, so the first run does not pay for it.
  fsync(fd);
  close(fd);
  return path.string();
}

void print_row(const char* name, const Sample& ours, const Sample& theirs, double gib = 1.0) {
  const double gib_ours = gib / ours.seconds;
  const double gib_theirs = gib / theirs.seconds;
  std::printf("%-22s %8.2f %8.2f %6.0f%%   %9.3f %8.3f %6.2fx %s\n", name, gib_ours, gib_theirs,
              100.0 * gib_ours / gib_theirs, ours.cpu / gib, theirs.cpu / gib,
              ours.cpu / theirs.cpu, ours.ok && theirs.ok ? "" : "  (FAILED)");
}

Sample best(std::vector<Sample> v) {
  return *std::min_element(v.begin(), v.end(),
                           [](const Sample& a, const Sample& b) { return a.seconds < b.seconds; });
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const std::string only = argc > 2 ? argv[2] : "";
  const auto [server, port] = start_server();
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  HeapSampler heap;  // started after the fork: the server has no copy of its thread
  const std::string file =
      only.empty() || only == "put" ? make_upload_file(kGiB, "put") : std::string();
  // Distinct files, as the upload engine sends: one shared file would let every reader find
  // the same bytes in the CPU's cache.
  std::vector<std::string> part_files;
  if (only.empty() || only == "puts") {
    for (int i = 0; i < kPuts; ++i) {
      part_files.push_back(make_upload_file(kPutSize, ("puts" + std::to_string(i)).c_str()));
    }
  }

  async::Runtime runtime;
  auto client = std::make_unique<net::HttpClient>(runtime.executor(), net::ProxyEnvironment{});

  const std::vector<std::string> curl_base = {"curl",      "-s", "-S", "-f",
                                              "--noproxy", "*",  "-o", "/dev/null"};
  auto curl = [&](std::vector<std::string> extra) {
    auto cmd = curl_base;
    cmd.insert(cmd.end(), extra.begin(), extra.end());
    return cmd;
  };

  std::vector<Sample> get_ours, get_chunks_ours, get_curl, ranges_ours, ranges_curl, ranges_curl_z,
      put_ours, put_curl, puts_ours, puts_curl;
  for (int r = 0; r < runs; ++r) {
    auto ours_get = [&] {
      return measure_self([&] {
        return runtime.block_on(
            drain(client->start({net::HttpMethod::Get, origin + "/data", {}, {}}), kGiB));
      });
    };
    auto ours_get_chunks = [&] {
      return measure_self([&] {
        return runtime.block_on(
            drain_chunks(client->start({net::HttpMethod::Get, origin + "/data", {}, {}}), kGiB));
      });
    };
    auto ours_ranges = [&] {
      return measure_self([&] { return runtime.block_on(ranged_gets(*client, origin + "/data")); });
    };
    auto ours_put = [&] {
      return measure_self([&] {
        const int fd = open(file.c_str(), O_RDONLY);
        auto source = std::make_shared<FileSource>(fd, kGiB);
        const bool ok = runtime.block_on(drain(
            client->start(
                {net::HttpMethod::Put, origin + "/upload", {}, net::StreamBody{source, kGiB}}),
            2));
        close(fd);
        return ok;
      });
    };
    auto ours_puts = [&] {
      return measure_self(
          [&] { return runtime.block_on(parallel_puts(*client, origin + "/upload", part_files)); });
    };
    if (!only.empty()) {
      const Sample s = only == "get"      ? ours_get()
                       : only == "chunks" ? ours_get_chunks()
                       : only == "ranges" ? ours_ranges()
                       : only == "puts"   ? ours_puts()
                                          : ours_put();
      const double gib = only == "puts" ? static_cast<double>(kPuts * kPutSize) / kGiB : 1.0;
      std::printf("%s: %.2f GiB/s, %.3f CPU s%s\n", only.c_str(), gib / s.seconds, s.cpu,
                  s.ok ? "" : " (FAILED)");
      continue;
    }
    get_ours.push_back(ours_get());
    get_chunks_ours.push_back(ours_get_chunks());
    get_curl.push_back(measure_curl({curl({origin + "/data"})}));

    ranges_ours.push_back(ours_ranges());
    std::vector<std::vector<std::string>> range_cmds;
    for (int i = 0; i < kRanges; ++i) {
      const std::uint64_t first = kGiB / kRanges * static_cast<std::uint64_t>(i);
      range_cmds.push_back(
          curl({"-r", std::to_string(first) + "-" + std::to_string(first + kGiB / kRanges - 1),
                origin + "/data"}));
    }
    ranges_curl.push_back(measure_curl(range_cmds));
    // The same eight ranges in one curl process: one multi handle on one thread, as here. Eight
    // curl processes use eight cores at once; their row is for reference.
    std::vector<std::string> parallel = {"curl", "-Z", "--parallel-max", std::to_string(kRanges)};
    for (int i = 0; i < kRanges; ++i) {
      if (i > 0) {
        parallel.push_back("--next");
      }
      const auto one = range_cmds[static_cast<std::size_t>(i)];
      parallel.insert(parallel.end(), one.begin() + 1, one.end());
    }
    ranges_curl_z.push_back(measure_curl({parallel}));

    put_ours.push_back(ours_put());
    put_curl.push_back(measure_curl({curl({"-H", "Expect:", "-T", file, origin + "/upload"})}));

    puts_ours.push_back(ours_puts());
    std::vector<std::string> uploads = {"curl", "-Z", "--parallel-max", std::to_string(kPuts)};
    for (const auto& part : part_files) {
      if (&part != &part_files.front()) {
        uploads.push_back("--next");
      }
      const auto one = curl({"-H", "Expect:", "-T", part, origin + "/upload"});
      uploads.insert(uploads.end(), one.begin() + 1, one.end());
    }
    puts_curl.push_back(measure_curl({uploads}));
  }

  if (!only.empty()) {
    print_memory(heap);
    client.reset();
    kill(server, SIGKILL);
    waitpid(server, nullptr, 0);
    if (!file.empty()) {
      std::filesystem::remove(file);
    }
    for (const auto& f : part_files) {
      std::filesystem::remove(f);
    }
    return 0;
  }
  std::printf("1 GiB over loopback (24 x 64 MiB for the last row), best of %d runs\n", runs);
  std::printf("%-22s %8s %8s %7s   %9s %8s %7s\n", "transfer", "GiB/s", "curl", "ratio",
              "CPU s/GiB", "curl", "ratio");
  print_row("GET", best(get_ours), best(get_curl));
  print_row("  read in chunks", best(get_chunks_ours), best(get_curl));
  print_row("8 range GETs", best(ranges_ours), best(ranges_curl_z));
  print_row("  vs 8 curl processes", best(ranges_ours), best(ranges_curl));
  print_row("PUT from a file", best(put_ours), best(put_curl));
  print_row("24 PUTs at once", best(puts_ours), best(puts_curl),
            static_cast<double>(kPuts * kPutSize) / kGiB);
  print_memory(heap);

  client.reset();
  kill(server, SIGKILL);
  waitpid(server, nullptr, 0);
  std::filesystem::remove(file);
  for (const auto& f : part_files) {
    std::filesystem::remove(f);
  }
  return 0;
}
