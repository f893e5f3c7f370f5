// The content upload of one large file against the curl program over loopback.
//
// Ours: upload_file_content of a file of non-repeating bytes in 64 MiB parts with the default
// limits, measured in this process: wall time, CPU seconds, peak resident memory and the bytes
// read through read calls (rchar, about the file bytes: the parts are hashed and then sent).
// Reference: the same parts, cut into part files beforehand and signed by the same store, PUT by
// one `curl -Z --parallel-max 24` process, timed with the child's own CPU. Throughput and CPU
// come from each side's fastest of N runs; memory and rchar are the highest of our runs.
//
// The store is a small forked C++ server of its own (the status, part signing and completion of
// the one upload, and its part PUTs, each CRC-checked against the checksum that its signature
// binds), so that its CPU counts for neither side. Four curl processes sharing the parts tell
// whether it keeps up: they must reach 1.5x one curl's rate, else the store is the limit and the
// bars get no verdict.
//
// Bars: throughput at least 0.9x curl's; CPU per GiB at most 1.2x curl's; peak resident memory
// under 64 MiB plus 4 MiB per PUT in flight; rchar at most twice the file size (1 MiB of slack
// for the reads that are not the file's, such as /proc).
//
// Usage: bench_upload_content [runs=3] [GiB=4]
//   e.g. `bench_upload_content 3 1` for a quick try with a 1 GiB file; fractions are allowed
//   (`1 0.25`, a size for callgrind). The files go to a new folder in $TMPDIR or /tmp (twice the
//   size: the source and its part files), removed at the end; its file system is printed.
//   Exit status 1 when a transfer failed or the store saw a fault, else 0. Under perf, the
//   threads are named bench-write, bench-upload (ours) and bench-store.

#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/bench_support.hpp"
#include "core/api/api_client.hpp"
#include "core/api/upload_calls.hpp"
#include "core/api/uploads.hpp"
#include "core/async/runtime.hpp"
#include "core/base/crc32.hpp"
#include "core/config/config_dir.hpp"
#include "core/limits/transfer_limits.hpp"
#include "core/net/http_client.hpp"
#include "core/progress/transfer_context.hpp"
#include "core/upload/content_upload.hpp"
#include "core/upload/presigned_checks.hpp"
#include "core/upload/upload_plan.hpp"
#include "core/upload/upload_source.hpp"

namespace {

using namespace tovrel;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr std::uint64_t kMiB = 1ull << 20;
// A double, so that byte counts divide into fractional GiB for the report.
constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;
// Every part but the last has this length, in the plan the store reports and in the part files
// curl sends alike.
constexpr std::uint64_t kPartSize = 64 * kMiB;
// write_files generates and writes the bytes this much at a time; the buffer holds 64-bit words,
// so the size must stay a multiple of 8.
constexpr std::size_t kWriteChunk = 4 * kMiB;
// Transfers each curl process keeps in flight at once (--parallel-max).
constexpr int kCurlParallel = 24;
// The second curl row splits the parts among this many processes, to see whether the store can go
// faster than one curl does.
constexpr int kCurlProcessesForStoreCheck = 4;
// The upload id, sender token and routes the store accepts; the client side of the bench names the
// same id and token, so both halves must agree on them.
constexpr const char* kUploadId = "up_bench";
constexpr const char* kSenderToken = "tok_bench_sender";
constexpr const char* kUploadsBase = "/api/desktop/v1/uploads";
// A POST here ends a round: the store answers with its counts and resets its upload state.
constexpr const char* kRoundPath = "/__bench/round";

// How the file is cut: part_count is the ceiling of file_size over part_size, computed in main.
struct Geometry {
  std::uint64_t file_size = 0;
  std::uint64_t part_size = 0;
  std::uint32_t part_count = 0;

  // Parts are numbered from 1; each but the last is part_size long and the last holds the rest,
  // e.g. a 100 MiB file in 64 MiB parts has 2 parts, the second of 36 MiB.
  std::uint64_t part_length(std::uint32_t n) const {
    return n < part_count ? part_size : file_size - part_size * (part_count - 1);
  }
};

// ---- files ----------------------------------------------------------------------------------

// Every path the bench creates, named before any is created so that an interrupt can remove them
// with async-signal-safe calls alone.
struct Paths {
  std::string folder;
  std::string source;
  // Index n-1 holds part n, the order write_files and prepare_curl read them in.
  std::vector<std::string> parts;
  std::vector<std::string> others;  // curl configurations, the curl log, the config folder
};

// Read by the signal handler; main sets it only after every path is named and clears it before
// removing the folder itself.
const Paths* g_paths = nullptr;

// Uses unlink and rmdir alone, so it can run inside the signal handler; every entry of others is
// tried both as a file and as a folder, since the list mixes them, and failing calls are ignored.
// The folder is removed last.
void remove_paths(const Paths& p) {
  for (const auto& f : p.parts) {
    unlink(f.c_str());
  }
  for (const auto& f : p.others) {
    unlink(f.c_str());
    rmdir(f.c_str());
  }
  unlink(p.source.c_str());
  rmdir(p.folder.c_str());
}

// Exit status 130 for either signal; _exit skips destructors and atexit handlers, which are not
// async-signal-safe.
extern "C" void on_interrupt(int) {
  if (g_paths != nullptr) {
    remove_paths(*g_paths);
  }
  _exit(130);
}

// Zero-padded to five digits so the names sort in part order: part 7 gives /part-00007.bin.
std::string part_file_name(std::uint32_t n) {
  char name[32];
  std::snprintf(name, sizeof name, "/part-%05u.bin", n);
  return name;
}

std::string curl_config_name(int k) {
  std::string name = "/curl-";
  name += std::to_string(k);
  name += ".cfg";
  return name;
}

// Only names, nothing is created yet; one curl configuration name is reserved for each of the most
// processes run_curl is given.
Paths name_paths(const std::string& folder, const Geometry& g) {
  Paths p;
  p.folder = folder;
  p.source = folder + "/source.bin";
  for (std::uint32_t n = 1; n <= g.part_count; ++n) {
    p.parts.push_back(folder + part_file_name(n));
  }
  for (int k = 0; k < kCurlProcessesForStoreCheck; ++k) {
    p.others.push_back(folder + curl_config_name(k));
  }
  p.others.push_back(folder + "/curl.log");
  p.others.push_back(folder + "/config");
  return p;
}

// Writes the source file and, from the same bytes, its part files; gives each part's CRC-32.
// The bytes come from splitmix64, whose period is far beyond any file size.
std::optional<std::vector<std::uint32_t>> write_files(const Paths& paths, const Geometry& g) {
  // O_EXCL makes an existing file of that name an error rather than something overwritten.
  const int source = open(paths.source.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
  if (source < 0) {
    std::perror(paths.source.c_str());
    return std::nullopt;
  }
  std::vector<std::uint32_t> crcs;
  // One chunk of 64-bit words, refilled before each chunk is written.
  std::vector<std::uint64_t> buffer(kWriteChunk / sizeof(std::uint64_t));
  // The generator state runs on across all parts, so the source is one unbroken stream and part
  // n's file holds the same bytes as its stretch of the source.
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  bool ok = true;
  // The ok in the condition stops at the first failure; every chunk goes to both the source and
  // the part file, so the part files together equal the source.
  for (std::uint32_t n = 1; ok && n <= g.part_count; ++n) {
    const std::string& part_path = paths.parts[n - 1];
    const int part = open(part_path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (part < 0) {
      std::perror(part_path.c_str());
      ok = false;
      break;
    }
    std::uint32_t crc = 0;
    // The last chunk of a part may be short: a 37 MiB part takes nine chunks of 4 MiB and one of 1
    // MiB, and the 3 MiB of words generated past take are dropped from both files alike.
    for (std::uint64_t left = g.part_length(n); ok && left > 0;) {
      for (auto& word : buffer) {
        state += 0x9E3779B97F4A7C15ull;
        std::uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        word = z ^ (z >> 31);
      }
      const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(left, kWriteChunk));
      const char* bytes = reinterpret_cast<const char*>(buffer.data());
      // The part's CRC-32 is built chunk by chunk from 0, so the file is never read back.
      crc = crc32_update(crc, bytes, take);
      ok = bench::write_all(source, bytes, take) && bench::write_all(part, bytes, take);
      left -= take;
    }
    // On disk before any run, so that write-back does not run during one.
    ok = ok && fdatasync(part) == 0;
    close(part);
    // Pushed even for a failed part; the caller then gets nothing at all, as ok is false.
    crcs.push_back(crc);
  }
  ok = ok && fdatasync(source) == 0;
  close(source);
  if (!ok) {
    std::perror("writing the bench files");
    return std::nullopt;
  }
  return crcs;
}

// ---- the store (a forked child) -------------------------------------------------------------

struct Request {
  std::string method;
  std::string path;
  std::string query;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case

  // Linear search returning the first header of that name or null; the name must be given in lower
  // case, as next_request stores them.
  const std::string* header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k == name) {
        return &v;
      }
    }
    return nullptr;
  }
};

// Goes through unsigned char, since tolower of a negative char value is undefined.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Strips spaces and tabs from both ends, as around a header value.
std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return std::string(s);
}

// One client connection: request heads, and bodies streamed through one reused buffer.
class Connection {
 public:
  // buffer_ is the one 1 MiB receive buffer for heads and bodies; pending_ keeps the bytes
  // received past the last head.
  explicit Connection(int fd) : fd_(fd), buffer_(kMiB) {}
  int fd() const { return fd_; }

  // Reads until a blank line ends the head, leaving what follows in pending_ for stream_body. Null
  // on a closed or failed socket, on more than 64 KiB without a head end, or on a request line
  // without two spaces.
  std::optional<Request> next_request() {
    std::size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
      // Checked before each recv, so a head can reach 64 KiB plus one recv of up to 1 MiB before
      // it is refused.
      if (pending_.size() > 64 * 1024) {
        return std::nullopt;
      }
      const ssize_t n = recv(fd_, buffer_.data(), buffer_.size(), 0);
      if (n <= 0) {
        return std::nullopt;
      }
      pending_.append(buffer_.data(), static_cast<std::size_t>(n));
    }
    const std::string head = pending_.substr(0, end);
    pending_.erase(0, end + 4);
    Request req;
    std::size_t line_end = head.find("\r\n");
    const std::string line = head.substr(0, line_end);
    const auto sp1 = line.find(' ');
    // rfind takes the last space, so the version is what follows it; sp2 == sp1 means the line has
    // one space only.
    const auto sp2 = line.rfind(' ');
    if (sp1 == std::string::npos || sp2 == sp1) {
      return std::nullopt;
    }
    req.method = line.substr(0, sp1);
    const std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    const auto q = target.find('?');
    req.path = target.substr(0, q);
    // With no '?', find gives npos and substr(0, npos) keeps the whole target as the path.
    req.query = q == std::string::npos ? std::string() : target.substr(q + 1);
    // Each pass takes the line after the previous CRLF; the last line has none, since the head was
    // cut before its blank line, so find gives npos, substr takes the rest and the loop ends.
    // Lines without a colon are skipped.
    while (line_end != std::string::npos) {
      const auto start = line_end + 2;
      line_end = head.find("\r\n", start);
      const std::string h = head.substr(start, line_end - start);
      const auto colon = h.find(':');
      if (colon != std::string::npos) {
        req.headers.emplace_back(lower(h.substr(0, colon)), trim(h.substr(colon + 1)));
      }
    }
    return req;
  }

  // Hands the next n body bytes to `take` piece by piece.
  template <class Take>
  bool stream_body(std::uint64_t n, Take&& take) {
    // Bytes already in pending_ go first, then recv fills buffer_ straight from the socket; each
    // piece is valid only during take. False if the peer stops sending before n bytes; bytes past
    // n stay for the next head.
    const std::size_t first = static_cast<std::size_t>(std::min<std::uint64_t>(n, pending_.size()));
    take(pending_.data(), first);
    pending_.erase(0, first);
    n -= first;
    while (n > 0) {
      const ssize_t got =
          recv(fd_, buffer_.data(),
               static_cast<std::size_t>(std::min<std::uint64_t>(n, buffer_.size())), 0);
      if (got <= 0) {
        return false;
      }
      take(buffer_.data(), static_cast<std::size_t>(got));
      n -= static_cast<std::uint64_t>(got);
    }
    return true;
  }

 private:
  int fd_;
  std::string pending_;
  std::vector<char> buffer_;
};

// Content-Length is written even for an empty body, so a client that keeps the connection knows
// where the answer ends; the result is whether every byte was sent.
bool send_reply(int fd, int status, std::string_view reason, std::string_view body,
                const std::vector<std::pair<std::string, std::string>>& headers, bool close) {
  std::string out = "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  out += reason;
  out += "\r\nContent-Length: ";
  out += std::to_string(body.size());
  out += "\r\n";
  for (const auto& [k, v] : headers) {
    out += k;
    out += ": ";
    out += v;
    out += "\r\n";
  }
  if (close) {
    out += "Connection: close\r\n";
  }
  out += "\r\n";
  out += body;
  return bench::send_all(fd, out.data(), out.size());
}

// Two lower-case hex digits per byte, high nibble first.
std::string to_hex(const unsigned char* p, std::size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

// The status, signing and completion of one multipart upload, and the PUTs of its parts. What a
// correct client never causes is answered with 4xx and counted as a fault of the round.
class Store {
 public:
  // A fresh random 32-byte key each time the store starts, so only URLs this store signed can
  // pass; every part starts out absent.
  Store(Geometry geometry, std::uint32_t file_crc, int port)
      : geometry_(geometry), file_crc_(file_crc), host_("127.0.0.1:" + std::to_string(port)) {
    RAND_bytes(key_.data(), static_cast<int>(key_.size()));
    round_.parts.resize(geometry.part_count);
  }

  // Serves the requests of one connection in turn until the peer closes or handle asks for a
  // close. Each connection has its own thread, so everything shared is under mutex_.
  void serve(int fd) {
    Connection conn(fd);
    while (auto req = conn.next_request()) {
      if (!handle(conn, *req)) {
        break;
      }
    }
  }

 private:
  // What a stored PUT leaves behind: the ETag handed back and the CRC-32 of the body actually
  // received.
  struct StoredPart {
    std::string etag;
    std::uint32_t crc = 0;
  };
  // The counts of one round, reset by end_round; parts[n-1] is set once part n is stored, and a
  // later PUT of that part replaces it.
  struct Round {
    std::vector<std::optional<StoredPart>> parts;
    std::uint64_t puts = 0;
    std::uint64_t signCalls = 0;
    std::uint64_t signedParts = 0;
    std::uint64_t completions = 0;
    bool completed = false;
    // Every refusal counts; firstFault keeps the first one's code and message for the report.
    std::uint64_t faults = 0;
    std::string firstFault;
  };

  // Answers one request; false when the connection must close.
  bool handle(Connection& conn, const Request& req) {
    // Chunked bodies are refused outright, so every body below has a known length.
    if (req.header("transfer-encoding") != nullptr) {
      return refuse(conn, 411, "MissingContentLength", "a body needs a Content-Length", true);
    }
    const std::string* length_text = req.header("content-length");
    std::uint64_t length = 0;
    if (length_text != nullptr) {
      // A non-numeric Content-Length reads as 0, like a missing one.
      length = std::strtoull(length_text->c_str(), nullptr, 10);
    }
    const std::string storage_prefix = std::string("/bench-store/") + kUploadId + "/part-";
    // Storage PUTs are matched before the 1 MiB cap, since their bodies are streamed and hashed,
    // never kept.
    if (req.method == "PUT" && req.path.starts_with(storage_prefix)) {
      if (length_text == nullptr) {
        return refuse(conn, 411, "MissingContentLength", "a storage PUT needs a Content-Length",
                      true);
      }
      return put_part(conn, req, req.path.substr(storage_prefix.size()), length);
    }
    // Every other body is read whole into memory, hence the cap.
    if (length > kMiB) {
      return refuse(conn, 413, "TOO_LARGE", "request body too large", true);
    }
    std::string body;
    if (!conn.stream_body(length, [&](const char* p, std::size_t n) { body.append(p, n); })) {
      return false;
    }
    // The summary answer closes the connection, since loopback_request reads until the peer
    // closes.
    if (req.method == "POST" && req.path == kRoundPath) {
      const std::string summary = end_round();
      send_reply(conn.fd(), 200, "OK", summary, {{"Content-Type", "application/json"}}, true);
      return false;
    }
    const std::string base = std::string(kUploadsBase) + "/" + kUploadId;
    if (req.path.starts_with(base + "/")) {
      const std::string* auth = req.header("authorization");
      if (auth == nullptr || *auth != std::string("Bearer ") + kSenderToken) {
        return refuse(conn, 401, "UNAUTHORIZED", "the sender token is missing or wrong", false);
      }
      // What follows the upload's base path, e.g. /status.
      const std::string call = req.path.substr(base.size());
      if (req.method == "GET" && call == "/status") {
        return reply_json(conn, 200, status_record());
      }
      if (req.method == "POST" && call == "/parts") {
        return sign_parts(conn, body);
      }
      if (req.method == "POST" && call == "/complete") {
        return complete(conn, body);
      }
    }
    // Anything unmatched, including a known path with the wrong method, is a 404 and a fault; the
    // connection stays open, its body having been read.
    return refuse(conn, 404, "NOT_FOUND", "no such route", false);
  }

  bool reply_json(Connection& conn, int status, const json& value) {
    return send_reply(conn.fd(), status, status == 200 ? "OK" : "Error", value.dump(),
                      {{"Content-Type", "application/json"}}, false);
  }

  // Counts the fault under the lock, then answers with a JSON code and message. Returns false when
  // close is set, so serve stops; refusals that leave a body unread must close, or its bytes would
  // be parsed as the next head.
  bool refuse(Connection& conn, int status, std::string_view code, std::string_view message,
              bool close) {
    {
      std::lock_guard lock(mutex_);
      if (round_.faults++ == 0) {
        round_.firstFault = std::string(code) + ": " + std::string(message);
      }
    }
    const json body = {{"code", code}, {"message", message}};
    send_reply(conn.fd(), status, "Refused", body.dump(), {{"Content-Type", "application/json"}},
               close);
    return !close;
  }

  // The storage path of part n, unpadded, e.g. /bench-store/up_bench/part-7; put_part's number
  // check accepts only this form.
  std::string part_path(std::uint32_t n) const {
    std::string path = "/bench-store/";
    path += kUploadId;
    path += "/part-";
    path += std::to_string(n);
    return path;
  }

  // HMAC-SHA256 over the method, path and the values of the signed headers.
  std::string signature(const std::string& path, std::string_view length,
                        std::string_view checksum) const {
    // The canonical text binds the path, the length, the host and the CRC-32 text, one per line,
    // so changing any of them in a request changes the MAC. A failed MAC gives an empty string.
    std::string canonical = "PUT\n";
    canonical += path;
    canonical += "\ncontent-length:";
    canonical += length;
    canonical += "\nhost:";
    canonical += host_;
    canonical += "\nx-amz-checksum-crc32:";
    canonical += checksum;
    canonical += '\n';
    unsigned char mac[EVP_MAX_MD_SIZE];
    std::size_t mac_len = 0;
    if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key_.data(), key_.size(),
                  reinterpret_cast<const unsigned char*>(canonical.data()), canonical.size(), mac,
                  sizeof mac, &mac_len) == nullptr) {
      return {};
    }
    return to_hex(mac, mac_len);
  }

  // Signs the length the store expects for part n; put_part recomputes over the Content-Length the
  // request carries, so a PUT of another length is refused. Of the query fields only
  // X-Amz-Signature is checked.
  std::string signed_url(std::uint32_t n, const std::string& checksum) const {
    const std::string path = part_path(n);
    std::string url = "http://";
    url += host_;
    url += path;
    url += "?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Expires=3600";
    url += "&X-Amz-SignedHeaders=content-length%3Bhost%3Bx-amz-checksum-crc32&X-Amz-Signature=";
    url += signature(path, std::to_string(geometry_.part_length(n)), checksum);
    return url;
  }

  // Checks the part number, no Authorization, a checksum header, the host and signature, then a
  // decodable checksum; each refusal before the body closes the connection, as the body is left
  // unread.
  bool put_part(Connection& conn, const Request& req, const std::string& number_text,
                std::uint64_t length) {
    const std::uint32_t n =
        static_cast<std::uint32_t>(std::strtoul(number_text.c_str(), nullptr, 10));
    // Comparing with to_string(n) refuses leading zeros and trailing text, e.g. part-07 or
    // part-7x, so each part has one path only.
    if (n == 0 || n > geometry_.part_count || std::to_string(n) != number_text) {
      return refuse(conn, 404, "NoSuchKey", "no such part", true);
    }
    if (req.header("authorization") != nullptr) {
      return refuse(conn, 400, "InvalidArgument", "a presigned PUT carries no Authorization", true);
    }
    const std::string* checksum = req.header(upload::kChecksumHeader);
    if (checksum == nullptr) {
      return refuse(conn, 400, "InvalidRequest", "missing x-amz-checksum-crc32", true);
    }
    const std::string given = query_value(req.query, "X-Amz-Signature");
    const std::string host = req.header("host") != nullptr ? *req.header("host") : std::string();
    // The content-length header exists here: handle refuses a storage PUT without it.
    if (host != host_ || given.empty() ||
        given != signature(req.path, *req.header("content-length"), *checksum)) {
      return refuse(conn, 403, "SignatureDoesNotMatch", "the signature does not match", true);
    }
    const auto expected = upload::decode_crc32_text(*checksum);
    if (!expected) {
      return refuse(conn, 400, "InvalidRequest", "x-amz-checksum-crc32 is not a CRC-32", true);
    }
    // A client asking for 100-continue gets it before the store reads the body.
    if (const std::string* expect = req.header("expect");
        expect != nullptr && lower(*expect) == "100-continue") {
      const std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
      bench::send_all(conn.fd(), go_on.data(), go_on.size());
    }
    std::uint32_t crc = 0;
    // The body is hashed as it arrives and never stored; only its CRC-32 is kept.
    if (!conn.stream_body(length,
                          [&](const char* p, std::size_t k) { crc = crc32_update(crc, p, k); })) {
      return false;
    }
    // The body has been read in full, so this refusal can leave the connection open.
    if (crc != *expected) {
      return refuse(conn, 400, "BadDigest", "the CRC-32 does not match the body", false);
    }
    std::string etag = crc32_hex(crc);
    {
      std::lock_guard lock(mutex_);
      // The ETag is the part CRC in hex followed by the hex of a value mixing the part number and
      // the round serial, so identical bytes get a different ETag in each round and complete can
      // tell a stale one.
      etag += crc32_hex(n * 0x9E3779B1u + static_cast<std::uint32_t>(serial_));
      // A repeated PUT of part n replaces its record but still adds to puts.
      round_.parts[n - 1] = StoredPart{etag, crc};
      ++round_.puts;
    }
    return send_reply(
        conn.fd(), 200, "OK", "",
        {{"ETag", "\"" + etag + "\""}, {std::string(upload::kChecksumHeader), *checksum}}, false);
  }

  // Splits at each '&' and returns the value of the first pair whose name matches exactly, without
  // percent-decoding: for a=1&X-Amz-Signature=ab it gives ab, and empty when absent. The loop runs
  // while start <= size, so with no '&' left, start becomes size + 1 and it ends.
  static std::string query_value(const std::string& query, std::string_view name) {
    std::size_t start = 0;
    while (start <= query.size()) {
      const auto end = std::min(query.find('&', start), query.size());
      const std::string_view pair(query.data() + start, end - start);
      if (pair.starts_with(name) && pair.size() > name.size() && pair[name.size()] == '=') {
        return std::string(pair.substr(name.size() + 1));
      }
      start = end + 1;
    }
    return {};
  }

  // Built under the lock from the current round: status is completed once complete succeeded,
  // uploading once any part is stored, else initiated; completed parts are listed in part order
  // with their ETag and base64 CRC.
  json status_record() {
    std::lock_guard lock(mutex_);
    json completed = json::array();
    json numbers = json::array();
    bool any = false;
    for (std::uint32_t n = 1; n <= geometry_.part_count; ++n) {
      if (const auto& p = round_.parts[n - 1]) {
        completed.push_back(
            {{"partNumber", n}, {"etag", p->etag}, {"checksumCrc32", crc32_base64(p->crc)}});
        numbers.push_back(n);
        any = true;
      }
    }
    // fileSize goes out as a string while partSize and partCount are numbers; the batch size of
    // 100 matches the limit sign_parts enforces.
    const json layout = {{"provider", "r2"},
                         {"mode", "s3_multipart"},
                         {"fileSize", std::to_string(geometry_.file_size)},
                         {"partSize", geometry_.part_size},
                         {"partCount", geometry_.part_count},
                         {"maxPartBatchSize", 100},
                         {"contentType", "application/octet-stream"},
                         {"checksumAlgorithm", "CRC32"},
                         {"completedParts", completed},
                         {"completedPartNumbers", numbers}};
    return {{"uploadId", kUploadId},
            {"status", round_.completed ? "completed"
                       : any            ? "uploading"
                                        : "initiated"},
            {"directUpload", layout}};
  }

  // The body must be exactly partNumbers and parts, two arrays of equal length with partNumbers[i]
  // equal to parts[i].partNumber. Each number must be in range and listed once and each checksum
  // must decode; the first bad part refuses the whole batch, and nothing is counted then.
  bool sign_parts(Connection& conn, const std::string& body) {
    const json req = json::parse(body, nullptr, false);
    if (!req.is_object() || req.size() != 2 || !req.contains("partNumbers") ||
        !req.contains("parts") || !req["partNumbers"].is_array() || !req["parts"].is_array()) {
      return refuse(conn, 400, "INVALID_BODY", "expected partNumbers and parts", false);
    }
    const json& parts = req["parts"];
    if (parts.empty() || parts.size() > 100 || parts.size() != req["partNumbers"].size()) {
      return refuse(conn, 400, "PART_BATCH", "1-100 parts, listed twice alike", false);
    }
    // Indexed by part number, so slot 0 stays unused.
    std::vector<bool> seen(geometry_.part_count + 1, false);
    json urls = json::array();
    for (std::size_t i = 0; i < parts.size(); ++i) {
      const json& p = parts[i];
      if (!p.is_object() || p.size() != 2 || !p.contains("partNumber") ||
          !p["partNumber"].is_number_unsigned() || !p.contains("checksumCrc32") ||
          !p["checksumCrc32"].is_string() || req["partNumbers"][i] != p["partNumber"]) {
        return refuse(conn, 400, "INVALID_PART", "a part is malformed", false);
      }
      const auto n = p["partNumber"].get<std::uint64_t>();
      const auto checksum = p["checksumCrc32"].get<std::string>();
      if (n == 0 || n > geometry_.part_count || seen[n] || !upload::decode_crc32_text(checksum)) {
        return refuse(conn, 400, "INVALID_PART", "a part number or checksum is wrong", false);
      }
      seen[n] = true;
      const auto number = static_cast<std::uint32_t>(n);
      // contentLength is the store's own length for the part, as text, and the checksum comes back
      // as the one header the PUT must carry.
      urls.push_back({{"partNumber", number},
                      {"url", signed_url(number, checksum)},
                      {"contentLength", std::to_string(geometry_.part_length(number))},
                      {"checksumCrc32", checksum},
                      {"requiredHeaders", {{std::string(upload::kChecksumHeader), checksum}}}});
    }
    {
      std::lock_guard lock(mutex_);
      ++round_.signCalls;
      round_.signedParts += parts.size();
    }
    return reply_json(conn, 200, {{"urls", urls}, {"expiresInSeconds", 3600}});
  }

  // The parts must list every part once, in order 1..N, each with the ETag the store gave (quotes
  // allowed) and, when given, the matching base64 CRC; the store then combines its own stored
  // CRCs, and both the client's crc32 and the file's CRC must equal the result.
  bool complete(Connection& conn, const std::string& body) {
    const json req = json::parse(body, nullptr, false);
    if (!req.is_object() || req.size() != 2 || !req.contains("crc32") ||
        !req["crc32"].is_string() || !req.contains("parts") || !req["parts"].is_array()) {
      return refuse(conn, 400, "INVALID_BODY", "expected crc32 and parts", false);
    }
    const auto crc_text = req["crc32"].get<std::string>();
    if (crc_text.size() != 8 || !std::all_of(crc_text.begin(), crc_text.end(), [](char c) {
          return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        })) {
      return refuse(conn, 400, "INVALID_CRC32", "crc32 is not 8 lower-case hex digits", false);
    }
    const json& parts = req["parts"];
    std::lock_guard lock(mutex_);
    // Counted before the checks, so refused attempts also count as completions in the summary.
    ++round_.completions;
    if (parts.size() != geometry_.part_count) {
      // Under the lock from here on, so refusals go through refuse_locked, which does not lock
      // again; std::mutex is not recursive.
      return refuse_locked(conn, "INVALID_PART_LIST", "list every part once");
    }
    std::uint32_t combined = 0;
    for (std::uint32_t n = 1; n <= geometry_.part_count; ++n) {
      const json& p = parts[n - 1];
      if (!p.is_object() || !p.contains("partNumber") || p["partNumber"] != n ||
          !p.contains("etag") || !p["etag"].is_string()) {
        return refuse_locked(conn, "INVALID_PART_LIST", "parts must be 1-N in order");
      }
      const auto& stored = round_.parts[n - 1];
      if (!stored) {
        return refuse_locked(conn, "PART_NOT_UPLOADED", "a part was never stored");
      }
      std::string etag = p["etag"].get<std::string>();
      if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') {
        etag = etag.substr(1, etag.size() - 2);
      }
      if (etag != stored->etag) {
        return refuse_locked(conn, "ETAG_MISMATCH", "an ETag is not storage's");
      }
      if (p.contains("checksumCrc32") && p["checksumCrc32"] != crc32_base64(stored->crc)) {
        return refuse_locked(conn, "CHECKSUM_MISMATCH", "a part checksum is not storage's");
      }
      // Folds in each stored CRC in part order with that part's length, e.g. for 64 and 36 MiB
      // parts the second step takes part 2's CRC with 36 MiB.
      combined = crc32_combine(combined, stored->crc, geometry_.part_length(n));
    }
    if (crc_text != crc32_hex(combined) || combined != file_crc_) {
      return refuse_locked(conn, "CRC32_MISMATCH", "crc32 differs from the assembled object");
    }
    round_.completed = true;
    return reply_json(conn, 200,
                      {{"uploadId", kUploadId},
                       {"status", "completed"},
                       {"fileId", "fil_bench"},
                       {"crc32", crc_text}});
  }

  // Always 400 with the connection kept, as complete has already read its whole body.
  bool refuse_locked(Connection& conn, std::string_view code, std::string_view message) {
    if (round_.faults++ == 0) {
      round_.firstFault = std::string(code) + ": " + std::string(message);
    }
    const json body = {{"code", code}, {"message", message}};
    return send_reply(conn.fd(), 400, "Refused", body.dump(),
                      {{"Content-Type", "application/json"}}, false);
  }

  // The figures of the round that ends, and a fresh upload state for the next one.
  std::string end_round() {
    // The summary is taken and the round reset under one lock, so no request lands between them;
    // serial_ rises so the next round's ETags differ.
    std::lock_guard lock(mutex_);
    const json summary = {{"puts", round_.puts},
                          {"signCalls", round_.signCalls},
                          {"signedParts", round_.signedParts},
                          {"completions", round_.completions},
                          {"completed", round_.completed},
                          {"faults", round_.faults},
                          {"firstFault", round_.firstFault}};
    round_ = Round{};
    round_.parts.resize(geometry_.part_count);
    ++serial_;
    return summary.dump();
  }

  const Geometry geometry_;
  const std::uint32_t file_crc_;
  const std::string host_;
  std::array<unsigned char, 32> key_{};
  std::mutex mutex_;
  Round round_;
  std::uint64_t serial_ = 0;  // under mutex_; keeps the ETags of two rounds apart
};

// Forks the store; returns its pid and port. Called before any thread starts.
std::pair<pid_t, int> start_store(const Geometry& geometry, std::uint32_t file_crc) {
  // A backlog of 128 covers four curl processes of 24 transfers each connecting at once.
  const auto [listener, port] = bench::listen_on_loopback(128, "store");
  const pid_t parent = getpid();
  // fork copies only the calling thread, so the store must be started before this process has
  // others.
  const pid_t pid = fork();
  if (pid == 0) {
    // Never outlives the bench, whatever ends it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    prctl(PR_SET_NAME, "bench-store");
    // PDEATHSIG covers only a parent death after prctl; if the bench was gone before, the child
    // has another parent by now and exits.
    if (getppid() != parent) {
      _exit(0);
    }
    signal(SIGINT, SIG_IGN);  // the bench removes its files itself
    // main's handler is inherited through fork; set back to the default, SIGTERM ends the store
    // without it removing the bench's files.
    signal(SIGTERM, SIG_DFL);
    // Shared by every connection thread; the accept loop never ends, so the store lives until it
    // is killed.
    auto store = std::make_shared<Store>(geometry, file_crc, port);
    for (;;) {
      const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        continue;
      }
      std::thread([store, fd] {
        store->serve(fd);
        close(fd);
      }).detach();
    }
  }
  close(listener);
  return {pid, port};
}

// ---- both sides -----------------------------------------------------------------------------

struct RoundSummary {
  std::uint64_t puts = 0;
  std::uint64_t completions = 0;
  bool completed = false;
  std::uint64_t faults = 0;
  std::string firstFault;
  bool ok = false;  // the summary was read
};

// POSTs to the round path and reads the summary; ok stays false if the request failed or the body
// is not a JSON object, and missing fields read as zero or empty.
RoundSummary end_round(int port) {
  RoundSummary s;
  const auto body = bench::loopback_request(port, "POST", kRoundPath);
  if (!body) {
    return s;
  }
  const json j = json::parse(*body, nullptr, false);
  if (!j.is_object()) {
    return s;
  }
  s.puts = j.value("puts", std::uint64_t{0});
  s.completions = j.value("completions", std::uint64_t{0});
  s.completed = j.value("completed", false);
  s.faults = j.value("faults", std::uint64_t{0});
  s.firstFault = j.value("firstFault", std::string());
  s.ok = true;
  return s;
}

// Discards progress events: the upload needs a sink, while the bench reports only its own
// measurements.
class NullSink : public progress::ProgressSink {
 public:
  void emit(const progress::ProgressEvent&) override {}
};

// Filled by main: the part CRCs from write_files, the file CRC combined from them, the store's
// port and the API client; route carries the sender token the store checks.
struct Setup {
  Geometry geometry;
  std::vector<std::uint32_t> part_crcs;
  std::uint32_t file_crc = 0;
  int port = 0;
  const Paths* paths = nullptr;
  std::shared_ptr<api::ApiClient> api;
  upload::UploadRoute route = upload::UploadRoute::desktop(kSenderToken);
};

struct Sample {
  double seconds = 0;
  bench::CpuTime cpu;
  std::uint64_t peak_resident = 0;   // ours only
  std::uint64_t start_resident = 0;  // ours only: what the process held before the run
  std::uint64_t read_bytes = 0;      // ours only
  bool ok = false;
};

// Asks the store for the upload's status and turns it into a plan checked against file_size; a
// failed request comes back as its error.
async::Task<Result<upload::UploadPlan>> fetch_plan(std::shared_ptr<api::ApiClient> api,
                                                   upload::UploadRoute route,
                                                   std::uint64_t file_size) {
  api::UploadTarget target = route.upload_target();
  auto raw = co_await api::get_upload_status(std::move(api), std::move(target), kUploadId);
  if (!raw) {
    co_return fail(std::move(raw.error()));
  }
  co_return upload::validate_upload_plan(std::move(*raw), file_size);
}

void report_failure(const char* what, const RoundSummary& round) {
  std::fprintf(stderr, "%s: store saw %llu PUTs, %llu completions (%s), %llu faults%s%s\n", what,
               static_cast<unsigned long long>(round.puts),
               static_cast<unsigned long long>(round.completions),
               round.completed ? "completed" : "not completed",
               static_cast<unsigned long long>(round.faults), round.faults > 0 ? ": " : "",
               round.firstFault.c_str());
}

// Fetches the plan, checks the source and takes an upload slot before measuring, so only the
// upload itself is timed; the run is ok only when the CRC matches the file and the store saw one
// completed upload, no fault and exactly one PUT per part.
Sample run_ours(async::Runtime& runtime, const Setup& s) {
  Sample sample;
  (void)end_round(s.port);  // a fresh upload
  auto plan = runtime.block_on(fetch_plan(s.api, s.route, s.geometry.file_size));
  if (!plan) {
    std::fprintf(stderr, "status: %s\n", format_core_error(plan.error()).c_str());
    return sample;
  }
  upload::SelectedFile file{s.paths->source, "source.bin", s.geometry.file_size};
  auto identity = upload::check_upload_source(file);
  if (!identity) {
    std::fprintf(stderr, "source: %s\n", format_core_error(identity.error()).c_str());
    return sample;
  }
  auto context = progress::new_transfer_context(std::make_shared<NullSink>(), "bench", "upload",
                                                s.geometry.file_size, 1);
  context->limits = s.api->limits;
  // try_acquire can fail when the limits leave no free upload slot; the run then fails unmeasured.
  auto acquired = limits::TransferSlot::try_acquire(s.api->limits->upload);
  if (!acquired) {
    std::fprintf(stderr, "no upload slot\n");
    return sample;
  }
  limits::TransferSlot slot = std::move(*acquired);
  StopFlag stop;

  // Reset first, so the peak read after the upload covers this run alone when the kernel allows
  // it.
  const bool fresh_peak = bench::reset_peak_resident();
  // Read right after the reset, this peak is what the process holds as the run starts.
  sample.start_resident = bench::peak_resident_bytes();
  const std::uint64_t read0 = bench::read_bytes_so_far();
  const bench::CpuTime cpu0 = bench::self_cpu_time();
  const auto t0 = Clock::now();
  // Named first: GCC 12 relocates a prvalue coroutine argument without its move constructor.
  upload::ContentUpload content{.plan = std::move(*plan),
                                .api = s.api,
                                .route = s.route,
                                .file = file,
                                .identity = *identity,
                                .context = context,
                                .stop = stop,
                                .slot = slot};
  // block_on runs the coroutine to its end; the result is the CRC-32 the upload computed.
  const auto crc = runtime.block_on(upload::upload_file_content(std::move(content)));
  const auto t1 = Clock::now();
  const bench::CpuTime cpu1 = bench::self_cpu_time();
  const std::uint64_t read1 = bench::read_bytes_so_far();
  sample.peak_resident = bench::peak_resident_bytes();
  if (!fresh_peak) {
    std::fprintf(stderr, "note: the peak memory covers the whole process life\n");
  }
  sample.seconds = std::chrono::duration<double>(t1 - t0).count();
  sample.cpu = cpu1 - cpu0;
  sample.read_bytes = read1 - read0;

  const RoundSummary round = end_round(s.port);
  if (!crc) {
    std::fprintf(stderr, "upload_file_content: %s\n", format_core_error(crc.error()).c_str());
  } else if (*crc != s.file_crc) {
    std::fprintf(stderr, "upload_file_content gave CRC %s, the file has %s\n",
                 crc32_hex(*crc).c_str(), crc32_hex(s.file_crc).c_str());
  }
  // Requiring puts == part_count also fails a run that sent some part twice.
  sample.ok = crc && *crc == s.file_crc && round.ok && round.completed && round.faults == 0 &&
              round.puts == s.geometry.part_count;
  if (!sample.ok) {
    report_failure("ours", round);
  }
  return sample;
}

// Signs in batches of at most kMaxPartBatchSize, in order, e.g. 130 parts as 100 then 30, and
// stops at the first failed batch.
async::Task<Result<std::vector<api::SignedPartUrl>>> sign_all_parts(
    std::shared_ptr<api::ApiClient> api, upload::UploadRoute route,
    std::vector<api::PartChecksum> parts) {
  std::vector<api::SignedPartUrl> urls;
  api::UploadTarget target = route.upload_target();
  for (std::size_t i = 0; i < parts.size(); i += upload::kMaxPartBatchSize) {
    std::vector<api::PartChecksum> batch(
        parts.begin() + static_cast<std::ptrdiff_t>(i),
        parts.begin() + static_cast<std::ptrdiff_t>(
                            std::min<std::size_t>(parts.size(), i + upload::kMaxPartBatchSize)));
    auto signed_batch = co_await api::sign_upload_parts(api, target, kUploadId, std::move(batch));
    if (!signed_batch) {
      co_return fail(std::move(signed_batch.error()));
    }
    for (auto& u : signed_batch->urls) {
      urls.push_back(std::move(u));
    }
  }
  co_return urls;
}

// Signs every part as the client would and writes one curl configuration per process, the
// parts shared out in runs of consecutive numbers.
bool prepare_curl(async::Runtime& runtime, const Setup& s, int processes) {
  // wanted[n-1] is part n with its base64 CRC, what the signing call takes and what each signed
  // URL is then checked against.
  std::vector<api::PartChecksum> wanted;
  for (std::uint32_t n = 1; n <= s.geometry.part_count; ++n) {
    wanted.push_back({n, crc32_base64(s.part_crcs[n - 1])});
  }
  auto urls = runtime.block_on(sign_all_parts(s.api, s.route, wanted));
  // Fewer URLs than parts counts as a failure too.
  if (!urls || urls->size() != s.geometry.part_count) {
    std::fprintf(stderr, "signing for curl failed%s%s\n", urls ? "" : ": ",
                 urls ? "" : format_core_error(urls.error()).c_str());
    return false;
  }
  std::vector<std::ofstream> configs;
  for (int k = 0; k < processes; ++k) {
    configs.emplace_back(s.paths->folder + curl_config_name(k), std::ios::trunc);
  }
  for (const auto& u : *urls) {
    const std::uint32_t n = u.partNumber;
    // Each URL is checked as the client checks one before any curl uses it.
    if (n == 0 || n > s.geometry.part_count ||
        !upload::check_signed_part_url(s.geometry.file_size, s.geometry.part_size,
                                       s.geometry.part_count, u, wanted[n - 1].checksumCrc32)) {
      std::fprintf(stderr, "the store signed part %u wrongly\n", n);
      return false;
    }
    // (n-1)*processes/part_count gives runs of consecutive parts: with 64 parts and 4 processes,
    // parts 1-16 go to configuration 0, 17-32 to configuration 1, and so on; one process takes
    // them all.
    const auto k = static_cast<std::size_t>((n - 1) * static_cast<std::uint64_t>(processes) /
                                            s.geometry.part_count);
    std::ofstream& out = configs[k];
    // A non-zero position means an entry is already written, and curl's next separates the
    // transfers.
    if (out.tellp() > 0) {
      out << "next\n";
    }
    out << "url = \"" << u.url << "\"\n";
    out << "upload-file = \"" << s.paths->parts[n - 1] << "\"\n";
    out << "output = \"/dev/null\"\n";
    // As the client: no waiting for 100-continue.
    out << "header = \"Expect:\"\n";
    for (const auto& [name, value] : u.requiredHeaders) {
      out << "header = \"" << name << ": " << value << "\"\n";
    }
    // fail makes curl exit non-zero on an error status; noproxy keeps it off any proxy the
    // environment names.
    out << "fail\nnoproxy = \"*\"\n";
  }
  for (auto& out : configs) {
    // close flushes, so a failed write shows as the stream's error state here.
    out.close();
    if (!out) {
      return false;
    }
  }
  return true;
}

// Signing and writing the configurations come before the clock; run_children times spawn to last
// exit and sums the children's own CPU.
Sample run_curl(async::Runtime& runtime, const Setup& s, int processes) {
  Sample sample;
  (void)end_round(s.port);
  if (!prepare_curl(runtime, s, processes)) {
    return sample;
  }
  std::vector<std::vector<std::string>> commands;
  for (int k = 0; k < processes; ++k) {
    // Each process runs up to kCurlParallel transfers at once and reads its transfers from its
    // configuration via -K.
    commands.push_back({"curl", "-s", "-S", "--no-progress-meter", "-Z", "--parallel-max",
                        std::to_string(kCurlParallel), "-K",
                        s.paths->folder + curl_config_name(k)});
  }
  const std::string log = s.paths->folder + "/curl.log";
  const auto run = bench::run_children(commands, log);
  sample.seconds = run.seconds;
  sample.cpu = run.cpu;
  const RoundSummary round = end_round(s.port);
  // completed is not required here: the curl runs only PUT the parts and never call complete.
  sample.ok = run.ok && round.ok && round.faults == 0 && round.puts == s.geometry.part_count;
  if (!sample.ok) {
    report_failure(processes == 1 ? "curl" : "curl processes", round);
    std::ifstream in(log);
    std::fprintf(stderr, "curl said: %s\n",
                 std::string(std::istreambuf_iterator<char>(in), {}).c_str());
  }
  // Removed after each run; run_children opens it for appending, so otherwise it would keep every
  // run's output.
  std::filesystem::remove(log);
  return sample;
}

// The sample with the least wall time; v must not be empty, which runs of at least 1 ensures.
const Sample& fastest(const std::vector<Sample>& v) {
  return *std::min_element(v.begin(), v.end(),
                           [](const Sample& a, const Sample& b) { return a.seconds < b.seconds; });
}

}  // namespace

int main(int argc, char** argv) {
  // atoi of text that is not a number gives 0, raised to 1.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const double gib = argc > 2 ? std::strtod(argv[2], nullptr) : 4.0;
  // !(gib > 0) also catches NaN, which a plain gib <= 0 would let through.
  if (!(gib > 0) || gib > 64) {
    std::fprintf(stderr, "usage: bench_upload_content [runs=3] [GiB=4]\n");
    return 2;
  }
  Geometry geometry;
  // Rounded to whole MiB, at least 1: 0.25 gives 256 MiB, 0.0001 rounds to 0 and becomes 1 MiB.
  geometry.file_size =
      std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::llround(gib * 1024))) * kMiB;
  geometry.part_size = kPartSize;
  // Ceiling division: 4 GiB gives 64 parts, 100 MiB gives 2.
  geometry.part_count =
      static_cast<std::uint32_t>((geometry.file_size + kPartSize - 1) / kPartSize);

  const char* tmp = std::getenv("TMPDIR");
  std::string folder = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  folder += "/tovrel-upload-bench-XXXXXX";
  // mkdtemp fills the X's in place and creates the folder, so folder names it afterwards.
  if (mkdtemp(folder.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const Paths paths = name_paths(folder, geometry);
  // The handlers are installed only now, so they never see paths before every name is in it.
  g_paths = &paths;
  signal(SIGINT, on_interrupt);
  signal(SIGTERM, on_interrupt);

  Setup setup;
  setup.geometry = geometry;
  setup.paths = &paths;
  std::printf("writing %.2f GiB and its %u part files to %s (%s)\n",
              static_cast<double>(geometry.file_size) / kGiB, geometry.part_count, folder.c_str(),
              bench::file_system_name(folder).c_str());
  std::fflush(stdout);
  // Thread names tell the phases apart in a profile (perf report --comm bench-upload).
  prctl(PR_SET_NAME, "bench-write");
  auto crcs = write_files(paths, geometry);
  prctl(PR_SET_NAME, "bench-upload");
  if (!crcs) {
    remove_paths(paths);
    return 1;
  }
  setup.part_crcs = std::move(*crcs);
  // The file CRC is folded from 0 over the part CRCs in order with their lengths, the same way
  // complete recomputes it in the store.
  for (std::uint32_t n = 1; n <= geometry.part_count; ++n) {
    setup.file_crc = crc32_combine(setup.file_crc, setup.part_crcs[n - 1], geometry.part_length(n));
  }

  // Before any thread of this process exists.
  const auto [store, port] = start_store(geometry, setup.file_crc);
  setup.port = port;
  std::string origin = "http://127.0.0.1:";
  origin += std::to_string(port);

  int status = 0;
  {
    async::Runtime runtime;
    api::SessionState session;
    session.serverUrl = origin;
    // The auth store's folder, listed in paths so an interrupt removes it too.
    std::filesystem::create_directory(folder + "/config");
    setup.api = std::make_shared<api::ApiClient>(
        limits::normalize_transfer_limits(config::TransferSettings{}),
        std::make_shared<net::HttpClient>(runtime.executor(), net::ProxyEnvironment{}),
        std::make_shared<const config::AuthStore>(folder + "/config", "com.tovrel.cli.bench",
                                                  /*credential_store_enabled=*/false),
        std::move(session));

    std::vector<Sample> ours, curl, curls;
    // The three kinds alternate within each round rather than running in blocks of one kind.
    for (int r = 0; r < runs; ++r) {
      ours.push_back(run_ours(runtime, setup));
      curl.push_back(run_curl(runtime, setup, 1));
      curls.push_back(run_curl(runtime, setup, kCurlProcessesForStoreCheck));
    }
    // Released here, while the runtime its HTTP client was made with still exists.
    setup.api.reset();

    const bool all_ok = std::all_of(ours.begin(), ours.end(), [](auto& x) { return x.ok; }) &&
                        std::all_of(curl.begin(), curl.end(), [](auto& x) { return x.ok; }) &&
                        std::all_of(curls.begin(), curls.end(), [](auto& x) { return x.ok; });
    const double size_gib = static_cast<double>(geometry.file_size) / kGiB;
    // Throughput and CPU come from each side's fastest run; peak memory and bytes read take the
    // highest of our runs.
    const Sample& o = fastest(ours);
    const Sample& c = fastest(curl);
    const Sample& c4 = fastest(curls);
    std::uint64_t peak = 0;
    std::uint64_t read = 0;
    for (const auto& x : ours) {
      peak = std::max(peak, x.peak_resident);
      read = std::max(read, x.read_bytes);
    }
    const double rate_ours = size_gib / o.seconds;
    const double rate_curl = size_gib / c.seconds;
    const double rate_curls = size_gib / c4.seconds;
    const double cpu_ours = o.cpu.total() / size_gib;
    const double cpu_curl = c.cpu.total() / size_gib;
    const double peak_mib = static_cast<double>(peak) / static_cast<double>(kMiB);
    // Parts in flight are at most kMaxPartWorkers, fewer for a file with fewer parts; with 4 parts
    // the bar is 64 + 4 * 4 = 80 MiB.
    const double in_flight = std::min<double>(geometry.part_count, upload::kMaxPartWorkers);
    const double peak_bar = 64.0 + 4.0 * in_flight;
    const double read_ratio = static_cast<double>(read) / static_cast<double>(geometry.file_size);
    // The 1 MiB of slack is taken relative to the file: for 4 GiB the bar is 2 + 1/4096, about
    // 2.00024.
    const double read_bar =
        2.0 + static_cast<double>(kMiB) / static_cast<double>(geometry.file_size);

    std::printf("%.2f GiB in %u parts of %llu MiB over loopback, best of %d runs%s\n", size_gib,
                geometry.part_count, static_cast<unsigned long long>(kPartSize / kMiB), runs,
                all_ok ? "" : " (SOME RUNS FAILED)");
    std::printf("%-24s %10s %10s %8s   %s\n", "", "ours", "curl -Z", "ratio", "bar");
    std::printf("%-24s %10.2f %10.2f %7.2fx   >= 0.90x\n", "throughput GiB/s", rate_ours, rate_curl,
                rate_ours / rate_curl);
    std::printf("%-24s %10.3f %10.3f %7.2fx   <= 1.20x\n", "CPU s per GiB", cpu_ours, cpu_curl,
                cpu_ours / cpu_curl);
    std::printf("%-24s %10.3f %10.3f\n", "  of it in the kernel", o.cpu.system / size_gib,
                c.cpu.system / size_gib);
    std::printf("%-24s %10.0f %10.0f\n", "page faults per GiB", o.cpu.page_faults / size_gib,
                c.cpu.page_faults / size_gib);
    std::printf("%-24s %10.1f %10s %8s   < %.0f MiB\n", "peak resident MiB", peak_mib, "", "",
                peak_bar);
    // Memory an earlier run left with the allocator counts in a later run's peak.
    std::string starts;
    for (const auto& x : ours) {
      char one[32];
      std::snprintf(one, sizeof one, " %.1f",
                    static_cast<double>(x.start_resident) / static_cast<double>(kMiB));
      starts.append(one);
    }
    std::printf("%-24s%s\n", "  resident at run starts", starts.c_str());
    std::printf("%-24s %10.2f %10s %7.2fx   <= 2.00x the file\n", "file bytes read GiB",
                static_cast<double>(read) / kGiB, "", read_ratio);
    // Four processes must beat one by 1.5x; otherwise one curl's rate may be the store's own limit
    // and the bars would compare nothing.
    const bool store_keeps_up = rate_curls >= 1.5 * rate_curl;
    std::printf("store check: %d curl processes %.2f GiB/s, %.2fx one curl (needs 1.50x): %s\n",
                kCurlProcessesForStoreCheck, rate_curls, rate_curls / rate_curl,
                store_keeps_up ? "the store keeps up" : "the store is the limit");

    // A verdict needs runs that all worked against a store that kept up.
    const bool verdict = store_keeps_up && all_ok;
    // Without a verdict each mark is empty and one reason is appended at the end instead.
    auto mark = [&](bool met) { return !verdict ? "" : met ? " met" : " MISSED"; };
    std::printf(
        "bars: throughput %.2fx curl (>= 0.90x)%s; CPU/GiB %.2fx curl (<= 1.20x)%s; peak "
        "resident %.1f MiB (< %.0f MiB)%s; read %.2fx the file (<= 2.00x)%s%s\n",
        rate_ours / rate_curl, mark(rate_ours >= 0.9 * rate_curl), cpu_ours / cpu_curl,
        mark(cpu_ours <= 1.2 * cpu_curl), peak_mib, peak_bar, mark(peak_mib < peak_bar), read_ratio,
        mark(read_ratio <= read_bar),
        verdict          ? ""
        : store_keeps_up ? "; no verdict: a run failed"
                         : "; no verdict: the store is the limit");
    status = all_ok ? 0 : 1;
  }

  // SIGKILL, as the store ignores SIGINT and never leaves its accept loop; waitpid reaps it before
  // the folder is removed.
  kill(store, SIGKILL);
  waitpid(store, nullptr, 0);
  // Cleared first, so a signal from here on exits without walking paths while remove_all clears
  // the folder.
  g_paths = nullptr;
  std::filesystem::remove_all(folder);
  return status;
}
