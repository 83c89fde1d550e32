#include "probe_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/test_settings.h"
#include "engine.h"
#include "service_origin.h"

namespace qv::desktop {
namespace {

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Lines split at line feeds, each without a carriage return just before its
// line feed.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return lines;
}

std::optional<std::string_view> first_header(const std::vector<std::string_view>& lines,
                                             std::string_view name) {
  for (auto line : lines) {
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (equals_ascii_nocase(line.substr(0, colon), name)) return line.substr(colon + 1);
  }
  return std::nullopt;
}

// Invalid UTF-8 becomes U+FFFD, as the request is judged as text.
std::string decode_lossy(std::string_view in) {
  std::string out;
  std::size_t i = 0;
  while (i < in.size()) {
    unsigned char c = in[i];
    std::size_t len = c < 0x80                   ? 1
                      : (c >= 0xc2 && c <= 0xdf) ? 2
                      : (c >= 0xe0 && c <= 0xef) ? 3
                      : (c >= 0xf0 && c <= 0xf4) ? 4
                                                 : 0;
    bool valid = len != 0 && i + len <= in.size();
    for (std::size_t k = 1; valid && k < len; ++k) {
      unsigned char b = in[i + k];
      unsigned char lo = 0x80, hi = 0xbf;
      if (k == 1 && c == 0xe0) lo = 0xa0;
      if (k == 1 && c == 0xed) hi = 0x9f;
      if (k == 1 && c == 0xf0) lo = 0x90;
      if (k == 1 && c == 0xf4) hi = 0x8f;
      valid = b >= lo && b <= hi;
    }
    if (valid) {
      out.append(in.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

}  // namespace

std::string www_origin(std::string_view origin) {
  std::size_t sep = origin.find("://");
  if (sep == std::string_view::npos) return std::string(origin);
  return std::string(origin.substr(0, sep + 3)) + "www." + std::string(origin.substr(sep + 3));
}

std::uint16_t probe_port() { return qv::build::testProbePort().value_or(kProbePort); }

ProbeAnswer probe_response(std::string_view request, std::string_view allowed_origin, bool ready,
                           std::uint16_t port) {
  std::vector<std::string_view> lines = lines_of(request);
  std::string_view request_line = lines.empty() ? std::string_view() : lines.front();

  auto host = first_header(lines, "host");
  const std::string suffix = std::string(":").append(std::to_string(port));
  if (!host || (trim(*host) != "127.0.0.1" + suffix && trim(*host) != "localhost" + suffix))
    return {"403 Forbidden", ""};
  if (request_line != "GET /hello HTTP/1.1" && request_line != "OPTIONS /hello HTTP/1.1")
    return {"404 Not Found", ""};

  std::string cors;
  if (auto origin = first_header(lines, "origin")) {
    std::string_view value = trim(*origin);
    if (value != allowed_origin && value != www_origin(allowed_origin))
      return {"403 Forbidden", ""};
    cors = "Access-Control-Allow-Origin: " + std::string(value) +
           "\r\n"
           "Access-Control-Allow-Methods: GET, OPTIONS\r\n"
           "Access-Control-Allow-Private-Network: true\r\n"
           "Vary: Origin\r\n";
  }
  return {ready ? "204 No Content" : "503 Service Unavailable", cors};
}

std::string probe_reply(const ProbeAnswer& answer) {
  return "HTTP/1.1 " + answer.status + "\r\n" + answer.cors +
         "Cache-Control: no-store\r\n"
         "Content-Length: 0\r\n"
         "Connection: close\r\n"
         "\r\n";
}

int bind_probe_listener(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Lets the port be bound again right after a restart, while the old
  // connections are still in TIME_WAIT.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::uint16_t listener_port(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

namespace {

using ProbeClock = std::chrono::steady_clock;

// One connection of the probe's poll loop: it reads the request, then
// writes the reply, then waits for the client to close its side.
struct ProbeConnection {
  enum class Phase { kReading, kWriting, kClosing };
  int fd = -1;
  Phase phase = Phase::kReading;
  ProbeClock::time_point deadline;
  std::string request;
  std::string reply;
  std::size_t sent = 0;
  bool done = false;  // closed at the end of the loop's turn
};

// The length of the header block up to and including its empty line, or
// nothing while no line has been empty yet. Lines end at line feeds; a
// carriage return before one does not count.
std::optional<std::size_t> header_block_end(std::string_view text) {
  std::size_t start = 0;
  for (std::size_t lf = text.find('\n'); lf != std::string_view::npos;
       lf = text.find('\n', start)) {
    std::string_view line = text.substr(start, lf - start);
    if (line.empty() || line == "\r") return lf + 1;
    start = lf + 1;
  }
  return std::nullopt;
}

// Writes what is left of the reply; once it is all out, the connection
// closes its sending side and waits for the client's end.
void probe_write(ProbeConnection& c, ProbeClock::duration limit) {
  while (c.sent < c.reply.size()) {
    // MSG_NOSIGNAL: a client that hung up must not kill the application.
    ssize_t n = ::send(c.fd, c.reply.data() + c.sent, c.reply.size() - c.sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
      c.done = true;  // the client is gone
      return;
    }
    c.sent += static_cast<std::size_t>(n);
  }
  ::shutdown(c.fd, SHUT_WR);
  c.phase = ProbeConnection::Phase::kClosing;
  c.deadline = ProbeClock::now() + limit;
}

// Takes what the client sent. A request is answered once its header block
// is whole, once it outgrew the limit (431) or once the client stopped
// sending. Bytes after the reply are dropped, one read a turn, so a client
// that keeps sending cannot keep the loop to itself. False when the
// connection is done with.
bool probe_read(ProbeConnection& c, const ProbeServerOptions& options, std::uint16_t port) {
  char buf[kProbeRequestBytes];
  for (;;) {
    const bool reading = c.phase == ProbeConnection::Phase::kReading;
    const std::size_t room = reading ? kProbeRequestBytes - c.request.size() : sizeof buf;
    ssize_t n = ::recv(c.fd, buf, room, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n < 0) return false;
    if (!reading) return n > 0;  // false once the client closed after its reply
    c.request.append(buf, static_cast<std::size_t>(n));
    // A request's bytes come in at most kProbeRequestBytes, so this loop
    // ends.
    ProbeAnswer answer;
    if (auto end = header_block_end(c.request)) {
      c.request.resize(*end);
      answer =
          probe_response(decode_lossy(c.request), options.allowed_origin, options.ready(), port);
    } else if (c.request.size() >= kProbeRequestBytes) {
      answer = {"431 Request Header Fields Too Large", ""};
    } else if (n == 0) {
      answer =
          probe_response(decode_lossy(c.request), options.allowed_origin, options.ready(), port);
    } else {
      continue;
    }
    c.reply = probe_reply(answer);
    c.phase = ProbeConnection::Phase::kWriting;
    c.deadline = ProbeClock::now() + options.io_timeout;
    probe_write(c, options.io_timeout);
    if (n == 0 && c.phase == ProbeConnection::Phase::kClosing) return false;
    if (c.phase != ProbeConnection::Phase::kClosing) return true;
  }
}

// The listener once options.bind gives one, tried every rebind_interval;
// -1 when running() turned false first.
int bind_when_free(const ProbeServerOptions& options) {
  if (!options.bind) return -1;
  if (options.log)
    options.log("port held by another program; binding again every " +
                std::to_string(options.rebind_interval.count()) + " ms");
  for (;;) {
    const auto next = ProbeClock::now() + options.rebind_interval;
    for (auto now = ProbeClock::now(); now < next; now = ProbeClock::now()) {
      if (!options.running()) return -1;
      std::this_thread::sleep_for(std::min<ProbeClock::duration>(options.poll, next - now));
    }
    if (!options.running()) return -1;
    if (int fd = options.bind(); fd >= 0) return fd;
  }
}

}  // namespace

void serve_probe(int listener, const ProbeServerOptions& options) {
  if (listener < 0) listener = bind_when_free(options);
  if (listener < 0) return;
  int flags = ::fcntl(listener, F_GETFL);
  if (flags >= 0) ::fcntl(listener, F_SETFL, flags | O_NONBLOCK);
  const std::uint16_t port = listener_port(listener);
  const std::size_t most = options.max_connections > 0 ? options.max_connections : 1;
  std::vector<ProbeConnection> conns;
  std::vector<pollfd> fds;
  while (options.running()) {
    // The listener is watched only while there is room, so the connections
    // beyond the bound wait in its queue until one is done.
    fds.clear();
    const bool room = conns.size() < most;
    if (room) fds.push_back({listener, POLLIN, 0});
    auto wait = options.poll;
    const auto now = ProbeClock::now();
    for (const auto& c : conns) {
      fds.push_back(
          {c.fd, static_cast<short>(c.phase == ProbeConnection::Phase::kWriting ? POLLOUT : POLLIN),
           0});
      auto left = std::chrono::ceil<std::chrono::milliseconds>(c.deadline - now);
      wait = std::clamp(left, std::chrono::milliseconds(0), wait);
    }
    int ready = ::poll(fds.data(), fds.size(), static_cast<int>(wait.count()));
    if (ready < 0 && errno != EINTR) std::this_thread::sleep_for(options.poll);

    const std::size_t first = room ? 1 : 0;
    for (std::size_t i = 0; ready > 0 && i < conns.size(); ++i) {
      ProbeConnection& c = conns[i];
      const short got = fds[first + i].revents;
      if (got == 0) continue;
      if (c.phase == ProbeConnection::Phase::kWriting)
        probe_write(c, options.io_timeout);
      else if (!probe_read(c, options, port))
        c.done = true;
    }
    // Connections that are done, or out of time, are closed.
    const auto after = ProbeClock::now();
    std::erase_if(conns, [&](const ProbeConnection& c) {
      if (!c.done && c.deadline > after) return false;
      ::close(c.fd);
      return true;
    });
    while (room && conns.size() < most) {
      int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (conn < 0) {
        // An accept error is treated like an empty queue, after a pause: a
        // listener that stays readable (no descriptors left) would
        // otherwise keep the loop spinning.
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
          std::this_thread::sleep_for(options.poll);
        break;
      }
      ProbeConnection c;
      c.fd = conn;
      c.deadline = ProbeClock::now() + options.io_timeout;
      conns.push_back(std::move(c));
    }
  }
  for (const auto& c : conns) ::close(c.fd);
  ::close(listener);
}

std::jthread start_probe_server(int listener, ProbeServerOptions options) {
  return std::jthread([listener, options = std::move(options)] { serve_probe(listener, options); });
}

void attach_probe(EngineOptions& options, std::uint16_t port,
                  std::chrono::milliseconds rebind_interval) {
  options.bindProbe = [port] { return bind_probe_listener(port); };
  // The Engine owns the probe's thread and joins it when it stops, so the
  // thread may use the Engine without keeping it alive.
  options.startProbe = [port, rebind_interval](std::shared_ptr<Engine> engine, int listener) {
    Engine* link = engine.get();
    ProbeServerOptions probe;
    probe.running = [link] { return link->running(); };
    probe.ready = [link] { return link->ready(); };
    probe.allowed_origin = service_origin();
    probe.bind = [port] { return bind_probe_listener(port); };
    probe.rebind_interval = rebind_interval;
    probe.log = [port](std::string_view line) {
      std::fprintf(stderr, "probe 127.0.0.1:%u: %.*s\n", static_cast<unsigned>(port),
                   static_cast<int>(line.size()), line.data());
    };
    return start_probe_server(listener, std::move(probe));
  };
}

}  // namespace qv::desktop
