#include "deep_link.h"

#include <optional>

#include "base/url.h"
#include "policy.h"
#include "protocol/request_keys.h"

namespace qv::desktop {
namespace {

constexpr std::size_t kMaxLinkBytes = 2048;
constexpr std::string_view kScheme = "quorvantix";

}  // namespace

std::expected<ParsedLink, std::string> parse_deep_link(std::string_view text) {
  auto invalid = [] { return std::unexpected(std::string(kLinkInvalid)); };
  if (text.size() > kMaxLinkBytes) return invalid();

  // The website may write the install form without "//"; read it as if it
  // had them.
  std::string link(text);
  static constexpr std::string_view kShort = "quorvantix:install?";
  if (auto pos = link.find(kShort); pos != std::string::npos)
    link.replace(pos, kShort.size(), "quorvantix://install?");

  std::optional<Url> url = parseBrowserUrl(link);
  if (!url || url->scheme != kScheme) return invalid();
  if (!url->username.empty() || !url->password.empty()) return invalid();
  if (url->port || url->fragment) return invalid();
  std::string path = url->pathText();
  if (!path.empty() && path != "/") return invalid();
  if (url->host == "open" && !url->query) return OpenLink{};
  if (url->host != "install") return invalid();

  std::optional<std::string> ticket, agent;
  for (auto& [name, value] : parseFormUrlencoded(url->query.value_or(""))) {
    std::optional<std::string>* slot = name == "ticket"  ? &ticket
                                       : name == "agent" ? &agent
                                                         : nullptr;
    if (slot == nullptr || slot->has_value()) return invalid();
    *slot = std::move(value);
  }
  if (!ticket) return std::unexpected(std::string(kLinkNoTicket));
  if (!agent) return std::unexpected(std::string(kLinkNoAgent));
  if (!valid_agent(*agent)) return invalid();
  if (!protocol::fitsText(*ticket, protocol::kRequestTicket)) return invalid();
  return InstallLink{std::move(*ticket), std::move(*agent)};
}

nlohmann::json link_request(const ParsedLink& link) {
  if (const auto* install = std::get_if<InstallLink>(&link))
    return {{"action", "connect-ticket"}, {"agent", install->agent}, {"ticket", install->ticket}};
  return {{"action", "home"}};
}

bool is_link_argument(std::string_view arg) { return arg.starts_with("quorvantix:"); }

std::vector<std::string> start_links(const std::vector<std::string>& argv) {
  std::vector<std::string> links;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    auto url = parseBrowserUrl(argv[i]);
    if (url && url->scheme == kScheme) links.push_back(url->serialize());
  }
  return links;
}

std::vector<std::string> links_from_payload(std::string_view payload) {
  nlohmann::json doc = nlohmann::json::parse(payload, nullptr, false);
  if (!doc.is_array()) return {};
  std::vector<std::string> links;
  for (const auto& item : doc) {
    if (!item.is_string()) return {};
    auto url = parseBrowserUrl(item.get<std::string>());
    if (!url) return {};
    links.push_back(url->serialize());
  }
  return links;
}

bool PendingLinks::push(nlohmann::json request) {
  std::lock_guard lock(mu_);
  if (requests_.size() >= kCapacity) return false;
  requests_.push_back(std::move(request));
  return true;
}

std::vector<nlohmann::json> PendingLinks::take() {
  std::lock_guard lock(mu_);
  return std::exchange(requests_, {});
}

void handle_link(const LinkRoutes& routes, PendingLinks& pending, std::string_view text) {
  if (routes.show_main_window) routes.show_main_window();
  auto link = parse_deep_link(text);
  if (!link) return;
  nlohmann::json request = link_request(*link);
  if (routes.engine_ready && routes.engine_ready()) {
    routes.send(std::move(request));
  } else {
    pending.push(std::move(request));
  }
}

void drain_pending_links(std::vector<nlohmann::json> requests,
                         const std::function<void(const nlohmann::json&)>& request_and_wait) {
  for (const auto& request : requests) request_and_wait(request);
}

}  // namespace qv::desktop
