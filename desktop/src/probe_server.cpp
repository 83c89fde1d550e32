#include "probe_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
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

void serve_probe(int listener, const ProbeServerOptions& options) {
  int flags = ::fcntl(listener, F_GETFL);
  if (flags >= 0) ::fcntl(listener, F_SETFL, flags | O_NONBLOCK);
  timeval tv{};
  tv.tv_sec = options.io_timeout.count() / 1000;
  tv.tv_usec = (options.io_timeout.count() % 1000) * 1000;
  const std::uint16_t port = listener_port(listener);
  while (options.running()) {
    // Accepted sockets do not inherit O_NONBLOCK on Linux, so the time-outs
    // below govern the read and the write.
    int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      std::this_thread::sleep_for(options.poll);
      continue;
    }
    ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(conn, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    std::array<char, 4096> buf{};
    ssize_t n = ::recv(conn, buf.data(), buf.size(), 0);
    if (n >= 0) {
      std::string text = decode_lossy(std::string_view(buf.data(), static_cast<std::size_t>(n)));
      std::string reply =
          probe_reply(probe_response(text, options.allowed_origin, options.ready(), port));
      // MSG_NOSIGNAL: a client that hung up must not kill the application.
      (void)::send(conn, reply.data(), reply.size(), MSG_NOSIGNAL);
    }
    ::close(conn);
  }
  ::close(listener);
}

std::jthread start_probe_server(int listener, ProbeServerOptions options) {
  return std::jthread([listener, options = std::move(options)] { serve_probe(listener, options); });
}

void attach_probe(EngineOptions& options, std::uint16_t port) {
  options.bindProbe = [port] { return bind_probe_listener(port); };
  // The bridge owns the probe's thread and joins it when it stops, so the
  // thread may use the bridge without keeping it alive.
  options.startProbe = [](std::shared_ptr<Engine> engine, int listener) {
    Engine* bridge = engine.get();
    return start_probe_server(listener, {[bridge] { return bridge->running(); },
                                         [bridge] { return bridge->ready(); }, service_origin()});
  };
}

}  // namespace qv::desktop
