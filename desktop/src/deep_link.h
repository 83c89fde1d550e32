// quorvantix:// links from the service's website: parsing, the engine request
// each link becomes, the queue of requests that arrive before the engine
// process exists, and the routing of a link to the window and the engine.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qv::desktop {

inline constexpr char kLinkInvalid[] = "连接地址无效，请回网页重新接上";
inline constexpr char kLinkNoTicket[] = "缺少连接票据，请回网页重新接上";
inline constexpr char kLinkNoAgent[] = "请选择 Claude Code 或 Codex";

// quorvantix://open: bring the window forward and show the home view.
struct OpenLink {
  bool operator==(const OpenLink&) const = default;
};
// quorvantix://install?ticket=…&agent=…: connect the agent with the ticket.
struct InstallLink {
  std::string ticket;
  std::string agent;
  bool operator==(const InstallLink&) const = default;
};
using ParsedLink = std::variant<OpenLink, InstallLink>;

// Judges one link text; the error is one of the three texts above.
std::expected<ParsedLink, std::string> parse_deep_link(std::string_view text);

// The engine request for a parsed link: {"action":"home"} or
// {"action":"connect-ticket","agent":…,"ticket":…}.
nlohmann::json link_request(const ParsedLink& link);

// True for a second launch's argument that is handed on as a link: it begins
// with "quorvantix:" exactly (letter case included).
bool is_link_argument(std::string_view arg);

// The links among a launch's arguments (the program path first), as the URL
// parser serialises them: every argument that parses as a quorvantix URL, in
// any letter case of the scheme.
std::vector<std::string> start_links(const std::vector<std::string>& argv);

// The links of a notification whose payload is a JSON array of URL texts,
// serialised. A payload that is not such an array yields nothing at all.
std::vector<std::string> links_from_payload(std::string_view payload);

// Requests built from links before the engine process existed, oldest first,
// at most kCapacity of them.
class PendingLinks {
 public:
  static constexpr std::size_t kCapacity = 8;

  // Appends the request; false when the queue is full and it was dropped.
  bool push(nlohmann::json request);
  // Takes the whole list out, leaving the queue empty.
  std::vector<nlohmann::json> take();

 private:
  std::mutex mu_;
  std::vector<nlohmann::json> requests_;
};

// What handle_link needs of the application.
struct LinkRoutes {
  // Shows, un-minimises and focuses the main window.
  std::function<void()> show_main_window;
  // True once the engine process exists.
  std::function<bool()> engine_ready;
  // Starts sending one request to the engine in the background and returns
  // at once; the outcome is not reported.
  std::function<void(nlohmann::json)> send;
};

// Brings the window forward for every link, then sends the link's request (or
// queues it while no engine exists). A bad link is ignored silently.
void handle_link(const LinkRoutes& routes, PendingLinks& pending, std::string_view text);

// Sends queued requests one after another, each awaited before the next.
// request_and_wait blocks until the engine answered (or failed).
void drain_pending_links(std::vector<nlohmann::json> requests,
                         const std::function<void(const nlohmann::json&)>& request_and_wait);

}  // namespace qv::desktop
