#pragma once
// Measuring helpers of the benchmark programs: CPU, peak memory and file reads of this process,
// child processes timed with their own resource use, and a blocking request to a bench server.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

extern char** environ;

namespace tovrel::bench {

// CPU seconds, split so that copies and system calls show apart from computing, and the page
// faults, which memory that is freshly touched costs.
struct CpuTime {
  double user = 0;
  double system = 0;
  double page_faults = 0;

  double total() const { return user + system; }
  CpuTime operator-(const CpuTime& o) const {
    return {user - o.user, system - o.system, page_faults - o.page_faults};
  }
  CpuTime& operator+=(const CpuTime& o) {
    user += o.user;
    system += o.system;
    page_faults += o.page_faults;
    return *this;
  }
};

inline CpuTime cpu_time(const rusage& u) {
  auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return {seconds(u.ru_utime), seconds(u.ru_stime), static_cast<double>(u.ru_minflt + u.ru_majflt)};
}

inline CpuTime self_cpu_time() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return cpu_time(u);
}

// The number after "<key>" on the first line of a /proc file that starts with it.
inline std::optional<std::uint64_t> proc_field(const char* file, std::string_view key) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key)) {
      return std::stoull(line.substr(key.size()));
    }
  }
  return std::nullopt;
}

// Bytes this process took through read-type calls, files and pipes alike (not socket receives).
inline std::uint64_t read_bytes_so_far() {
  return proc_field("/proc/self/io", "rchar:").value_or(0);
}

// Starts a fresh peak of resident memory, so that one phase can be measured on its own. False
// when the kernel does not allow it; the peak then covers the whole process life.
inline bool reset_peak_resident() {
  const int fd = open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  const bool ok = write(fd, "5", 1) == 1;
  close(fd);
  return ok;
}

inline std::uint64_t peak_resident_bytes() {
  if (const auto kib = proc_field("/proc/self/status", "VmHWM:")) {
    return *kib * 1024;
  }
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<std::uint64_t>(u.ru_maxrss) * 1024;
}

// The usual name of the file system holding `path`, for the report.
inline std::string file_system_name(const std::string& path) {
  struct statfs fs {};
  if (statfs(path.c_str(), &fs) != 0) {
    return "unknown";
  }
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0xEF53:
      return "ext4";
    case 0x01021994:
      return "tmpfs";
    case 0x58465342:
      return "xfs";
    case 0x9123683E:
      return "btrfs";
    case 0x794C7630:
      return "overlayfs";
    default: {
      char hex[32];
      std::snprintf(hex, sizeof hex, "type 0x%lx", static_cast<unsigned long>(fs.f_type));
      return hex;
    }
  }
}

inline bool write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = write(fd, p, n);
    if (w <= 0) {
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// A socket listening on a free port of 127.0.0.1, and that port; exits on failure.
inline std::pair<int, int> listen_on_loopback(int backlog, const char* who) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener, backlog) != 0) {
    std::perror(who);
    std::exit(1);
  }
  socklen_t len = sizeof addr;
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  return {listener, ntohs(addr.sin_port)};
}

inline bool send_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) {
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

struct ChildRun {
  double seconds = 0;
  CpuTime cpu;  // of all the children together
  bool ok = false;
};

// Starts the commands at once (argument vectors, no shell), their standard output to /dev/null
// and their standard error appended to `log`, and waits for all of them.
inline ChildRun run_children(const std::vector<std::vector<std::string>>& commands,
                             const std::string& log) {
  using Clock = std::chrono::steady_clock;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  std::vector<std::vector<char*>> argvs;
  for (const auto& cmd : commands) {
    auto& argv = argvs.emplace_back();
    for (const auto& a : cmd) {
      argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
  }
  ChildRun run;
  run.ok = true;
  std::vector<pid_t> pids;
  const auto t0 = Clock::now();
  for (auto& argv : argvs) {
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
      run.ok = false;
      continue;
    }
    pids.push_back(pid);
  }
  for (const pid_t pid : pids) {
    int status = 0;
    rusage u{};
    if (wait4(pid, &status, 0, &u) != pid) {
      run.ok = false;
      continue;
    }
    run.cpu += cpu_time(u);
    run.ok = run.ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  run.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  posix_spawn_file_actions_destroy(&actions);
  return run;
}

// One request to a bench server on 127.0.0.1 over a fresh connection; the answer's body, or
// nothing when the exchange failed. The server must close the connection after its answer.
inline std::optional<std::string> loopback_request(int port, std::string_view method,
                                                   std::string_view target) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return std::nullopt;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  std::string request(method);
  request += ' ';
  request += target;
  request += " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  std::string answer;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      send_all(fd, request.data(), request.size())) {
    char buf[4096];
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) {
      answer.append(buf, static_cast<std::size_t>(n));
    }
  }
  close(fd);
  const auto body = answer.find("\r\n\r\n");
  if (!answer.starts_with("HTTP/1.1 200") || body == std::string::npos) {
    return std::nullopt;
  }
  return answer.substr(body + 4);
}

}  // namespace tovrel::bench
