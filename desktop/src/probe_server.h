// The local probe: a minimal HTTP responder on 127.0.0.1:47391 (in a
// development build, another port its environment names) that lets a
// page of the service's website learn whether the application runs and its
// engine is ready. It answers GET and OPTIONS /hello with a status line and
// headers only, never a body.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace qv::desktop {

struct EngineOptions;

inline constexpr std::uint16_t kProbePort = 47391;

// The port this process's probe listens on: kProbePort, or the port a
// development build was started with.
std::uint16_t probe_port();

struct ProbeAnswer {
  std::string
      status;  // "204 No Content", "503 Service Unavailable", "403 Forbidden", "404 Not Found"
  std::string cors;  // the CORS header lines (each ended by CR LF), or empty
};

// Judges one request text against the Host rule (127.0.0.1 or localhost at
// the given port), the request line and the Origin rule. No side effects.
ProbeAnswer probe_response(std::string_view request, std::string_view allowed_origin, bool ready,
                           std::uint16_t port = kProbePort);

// The whole reply for an answer, ready to be written in one go.
std::string probe_reply(const ProbeAnswer& answer);

// The origin with the label "www" put in front of its host name.
std::string www_origin(std::string_view origin);

// Binds a TCP listener on 127.0.0.1 (SO_REUSEADDR, close-on-exec); port 0
// picks a free port. Returns the descriptor, or -1 on failure.
int bind_probe_listener(std::uint16_t port = kProbePort);

// The port a bound listener listens on (0 when unknown).
std::uint16_t listener_port(int fd);

// The most bytes of a request's line and headers the probe takes; a header
// block that has not ended by then is answered with 431.
inline constexpr std::size_t kProbeRequestBytes = 4096;

struct ProbeServerOptions {
  std::function<bool()> running;  // keep serving while true
  std::function<bool()> ready;    // the engine is ready
  std::string allowed_origin;
  // How often running() is asked while nothing happens.
  std::chrono::milliseconds poll{40};
  // The time a connection has to send its request line and headers, and
  // then again to take its reply; a connection that has not is cut.
  std::chrono::milliseconds io_timeout{1000};
  // Connections served at once; more wait in the listener's queue.
  std::size_t max_connections = 32;
  // Binds the listener again. While there is none (another program held the
  // port when the window started), it is tried this often, quietly, until it
  // gives one: the website's probe then reaches this application as soon as
  // the port is free.
  std::function<int()> bind;
  std::chrono::milliseconds rebind_interval{3000};
  // Takes the one diagnostics line written while the port is held.
  std::function<void(std::string_view)> log;
};

// Serves connections on the calling thread until running() turns false,
// then closes them and the listener. One poll loop serves up to
// max_connections at once, so a connection that sends nothing delays no
// other. A request is judged once its header block has ended (an empty
// line), or on what came when the client stopped sending; a header block
// longer than kProbeRequestBytes gets 431. After its reply a connection is
// given io_timeout to close, so that the client reads the reply rather
// than a reset. The Host rule expects the port the listener listens on. The
// listener is switched to non-blocking mode first. A listener of -1 is bound
// with options.bind every rebind_interval first (one log line), for as long
// as running() holds.
void serve_probe(int listener, const ProbeServerOptions& options);

// Runs serve_probe on a thread of its own, which the caller owns and joins
// once running() has turned false; the options (and whatever their
// functions hold) live until that thread ends.
std::jthread start_probe_server(int listener, ProbeServerOptions options);

// How often a probe whose port another program holds tries to bind it again.
inline constexpr std::chrono::milliseconds kProbeRebindInterval{3000};

// Gives an Engine its probe: binds the port when the engine starts and serves
// for as long as the engine runs, answering from its ready flag, with the
// service origin as the allowed Origin. While another program holds the port
// it is bound again every rebind_interval, with one line on the standard
// error (the shell's diagnostics). Port 0 picks a free port (tests).
void attach_probe(EngineOptions& options, std::uint16_t port = probe_port(),
                  std::chrono::milliseconds rebind_interval = kProbeRebindInterval);

}  // namespace qv::desktop
