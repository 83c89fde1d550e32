#include "base/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

#include "base/crypto.h"
#include "base/curl_library.h"
#include "base/download_file.h"
#include "base/files.h"
#include "base/shared_library.h"
#include "base/strings.h"

namespace qv {

namespace {

// The redirect rule: http or https, and, when an origin is set, scheme "://"
// host and the port the URL names equal to it byte for byte.
bool originMatches(std::string_view origin, const UrlParts& next) {
  if (next.scheme != "http" && next.scheme != "https") return false;
  if (origin.empty()) return true;
  std::string target = next.scheme + "://" + next.host + (next.port.empty() ? "" : ":" + next.port);
  return target == origin;
}

// One pooled easy handle per request in flight; a returned handle keeps its
// connection cache, so later requests reuse open connections.
class HandlePool {
 public:
  ~HandlePool() {
    for (CURL* h : free_) curl().easy_cleanup(h);
  }
  CURL* take() {
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        CURL* h = free_.back();
        free_.pop_back();
        return h;
      }
    }
    return curlLibrary() ? curl().easy_init() : nullptr;
  }
  void give(CURL* h) {
    curl().easy_reset(h);
    std::lock_guard lock(mu_);
    if (free_.size() < 8) {
      free_.push_back(h);
      return;
    }
    curl().easy_cleanup(h);
  }

 private:
  std::mutex mu_;
  std::vector<CURL*> free_;
};

// One exchange in flight: the reply as it arrives, handed piece by piece to
// a sink that either keeps the body in memory or writes it to a file.
struct Transfer {
  using clock = std::chrono::steady_clock;
  HttpResponse response;
  bool headersDone = false;
  std::stop_token stop;
  // Takes each piece of the body; false stops the transfer.
  std::function<bool(std::string_view)> sink;
  // The watches of onProgress: nothing received for `stall`, or no headers
  // by `headerDeadline`. Zero durations and an epoch deadline are off.
  clock::time_point lastData{};
  std::chrono::milliseconds stall{0};
  clock::time_point headerDeadline{};
  const std::function<bool(const std::string&)>* addressRule = nullptr;
  // Why the transfer was ended from one of our callbacks.
  enum class Abort { kNone, kStalled, kHeaderTimeout, kAddress } abort = Abort::kNone;
};

std::size_t onBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t len = size * n;
  if (len > 0) t->lastData = Transfer::clock::now();
  return t->sink(std::string_view(data, len)) ? len : 0;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t len = size * n;
  t->lastData = Transfer::clock::now();
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim (100) or proxy CONNECT reply came first.
    t->response.headers.clear();
    t->headersDone = false;
    auto sp = line.find(' ');
    t->response.status =
        sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    return len;
  }
  if (line.empty()) {
    if (t->response.status >= 200) t->headersDone = true;
    return len;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos)
    t->response.headers.emplace_back(asciiLower(line.substr(0, colon)),
                                     std::string(trimSpace(line.substr(colon + 1))));
  return len;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->stop.stop_requested()) return 1;
  auto now = Transfer::clock::now();
  if (t->stall.count() > 0 && now - t->lastData >= t->stall) {
    t->abort = Transfer::Abort::kStalled;
    return 1;
  }
  if (!t->headersDone && t->headerDeadline != Transfer::clock::time_point{} &&
      now >= t->headerDeadline) {
    t->abort = Transfer::Abort::kHeaderTimeout;
    return 1;
  }
  return 0;
}

// Asked by libcurl once a connection is ready for a request, new or reused.
int onPrereq(void* user, char* primaryIp, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  if (t->addressRule != nullptr && !(*t->addressRule)(primaryIp != nullptr ? primaryIp : "")) {
    t->abort = Transfer::Abort::kAddress;
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl().slist_free_all(l); }
};

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// How one exchange ended, before send or download gives it a meaning.
struct Outcome {
  CURLcode rc = CURLE_OK;
  std::string text;  // libcurl's own words for a failure
};

std::string failureText(const Outcome& o) {
  std::string text = o.text;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// "bytes START-END/TOTAL": START and TOTAL (nullopt for "*").
std::optional<std::pair<std::uint64_t, std::optional<std::uint64_t>>> parseContentRange(
    std::string_view v) {
  if (!v.starts_with("bytes ")) return std::nullopt;
  v.remove_prefix(6);
  auto dash = v.find('-');
  auto slash = v.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash)
    return std::nullopt;
  auto num = [](std::string_view d) -> std::optional<std::uint64_t> {
    if (d.empty() || d.size() > 19 || !std::all_of(d.begin(), d.end(), ::isdigit))
      return std::nullopt;
    return std::stoull(std::string(d));
  };
  auto first = num(v.substr(0, dash));
  if (!first) return std::nullopt;
  std::string_view total = v.substr(slash + 1);
  if (total == "*") return std::pair{*first, std::optional<std::uint64_t>()};
  auto t = num(total);
  if (!t) return std::nullopt;
  return std::pair{*first, t};
}

std::optional<std::uint64_t> contentLength(const HttpResponse& r) {
  std::string v = r.header("content-length");
  if (v.empty() || v.size() > 19 || !std::all_of(v.begin(), v.end(), ::isdigit))
    return std::nullopt;
  return std::stoull(v);
}

class CurlHttpClient final : public HttpClient {
 public:
  explicit CurlHttpClient(CurlHttpOptions options) : options_(std::move(options)) {}

  Result<HttpResponse> send(const HttpRequest& request, std::stop_token stop) override {
    bool overLimit = false;
    std::string body;
    std::size_t maxBody = request.maxBody;
    auto sink = [&](std::string_view piece) {
      std::size_t room = maxBody - std::min(maxBody, body.size());
      if (piece.size() > room) {
        body.append(piece.substr(0, room));
        overLimit = true;
        return false;  // stops the transfer: nothing beyond the limit is read
      }
      body.append(piece);
      return true;
    };
    auto before = [&](const HttpResponse&) {
      body.clear();
      overLimit = false;
    };
    Exchange ex{.method = request.method.empty() ? "GET" : request.method,
                .url = request.url,
                .headers = request.headers,
                .body = request.body,
                .minTimeout = request.minTimeout,
                .maxTimeout = request.maxTimeout};
    auto done = exchange(ex, stop, before, sink);
    if (!done) return std::unexpected(done.error());
    auto& [t, outcome] = *done;
    t.response.body = std::move(body);
    if (outcome.rc == CURLE_OK) return std::move(t.response);
    if (overLimit && request.allowPartialBody) {
      t.response.complete = false;
      return std::move(t.response);
    }
    if (overLimit) return fail("response body too long");
    if (outcome.rc == CURLE_ABORTED_BY_CALLBACK && t.abort == Transfer::Abort::kNone)
      return fail("request cancelled", &errCancelled);
    if (t.headersDone && request.allowPartialBody) {
      t.response.complete = false;
      return std::move(t.response);
    }
    return transportFailure(t, outcome);
  }

  Result<DownloadResult> download(const DownloadRequest& request, std::stop_token stop) override {
    DownloadFile file;
    QV_TRY(file.open(request.path, request.resume));
    const std::uint64_t offset = file.size();

    // What the reply in hand means for the file; set once its headers are in.
    enum class Mode { kUndecided, kWrite, kDiscard } mode = Mode::kUndecided;
    bool resumed = false;
    std::optional<std::uint64_t> total;
    std::optional<Error> refused;
    std::size_t discarded = 0;
    const Transfer* current = nullptr;

    auto decide = [&](const HttpResponse& r) {
      int status = r.status;
      if (status == 206) {
        auto range = parseContentRange(r.header("content-range"));
        if (!range || range->first != offset) {
          refused =
              Error("download failed: the server sent another part of the file", &errDownloadRange);
          return false;
        }
        resumed = true;
        total = range->second;
      } else if (status == 200) {
        if (auto s = file.restart(); !s) {
          refused = s.error();
          return false;
        }
        total = contentLength(r);
      } else {
        mode = Mode::kDiscard;
        return true;
      }
      if (request.maxBytes > 0 && total && *total > request.maxBytes) {
        refused = Error("download too large");
        return false;
      }
      mode = Mode::kWrite;
      if (request.onBodyStart) request.onBodyStart(status, r.headers, resumed ? offset : 0);
      return true;
    };
    auto sink = [&](std::string_view piece) {
      if (mode == Mode::kUndecided && !decide(current->response)) return false;
      if (mode == Mode::kDiscard) {
        // An error page is read and dropped, up to a sensible size.
        discarded += piece.size();
        return discarded <= (std::size_t{1} << 20);
      }
      if (request.maxBytes > 0 && file.size() + piece.size() > request.maxBytes) {
        refused = Error("download too large");
        return false;
      }
      if (!file.write(piece)) {
        refused = Error(errnoText("write", request.path, errno));
        return false;
      }
      if (request.progress) request.progress(file.size(), total);
      return true;
    };
    auto before = [&](const HttpResponse&) {
      mode = Mode::kUndecided;
      discarded = 0;
    };

    Exchange ex{.method = "GET",
                .url = request.url,
                .headers = request.headers,
                .minTimeout = request.minTimeout,
                .stallTimeout = request.stallTimeout,
                // Large bodies: fewer, larger writes to the file.
                .bufferSize = 128 * 1024,
                .current = &current};
    if (offset > 0) ex.headers.emplace_back("Range", "bytes=" + std::to_string(offset) + "-");
    auto done = exchange(ex, stop, before, sink);
    if (!done) return std::unexpected(done.error());
    auto& [t, outcome] = *done;

    // A range past the end: the file cannot be resumed, so it starts over.
    if (t.response.status == 416 && offset > 0 && outcome.rc == CURLE_OK) {
      QV_TRY(file.restart());
      QV_TRY(file.finish());
      DownloadRequest again = request;
      again.resume = false;
      return download(again, stop);
    }
    if (refused) {
      if (refused->message() == "download too large") {
        file.remove();
      } else if (mode != Mode::kWrite) {
        file.leave();
      }
      return fail(*refused);
    }
    if (mode == Mode::kUndecided && outcome.rc == CURLE_OK &&
        (t.response.status == 200 || t.response.status == 206)) {
      // An empty body: decide now so the file is emptied for a 200.
      if (!decide(t.response)) return fail(*refused);
    }
    DownloadResult result{.status = t.response.status,
                          .headers = std::move(t.response.headers),
                          .url = std::move(t.response.url),
                          .bytes = file.size(),
                          .resumed = resumed};
    if (mode != Mode::kWrite) {
      file.leave();
      if (outcome.rc != CURLE_OK && !(mode == Mode::kDiscard && outcome.rc == CURLE_WRITE_ERROR)) {
        if (outcome.rc == CURLE_ABORTED_BY_CALLBACK && t.abort == Transfer::Abort::kNone)
          return fail("request cancelled", &errCancelled);
        return transportFailure(t, outcome);
      }
      return result;
    }
    if (outcome.rc != CURLE_OK) {
      (void)file.finish();  // keeps what arrived for a later resume; the failure is the news
      if (outcome.rc == CURLE_ABORTED_BY_CALLBACK && t.abort == Transfer::Abort::kNone)
        return fail("request cancelled", &errCancelled);
      if (outcome.rc == CURLE_PARTIAL_FILE || outcome.rc == CURLE_RECV_ERROR ||
          outcome.rc == CURLE_GOT_NOTHING)
        return fail("download cut short: " + failureText(outcome), &errDownloadCutShort);
      return transportFailure(t, outcome);
    }
    // The last pieces may still be on their way into the file: a write that
    // fails there fails the download as one found by the sink does.
    if (Status written = file.flush(); !written) return fail(written.error());
    if (total && file.size() != *total) {
      (void)file.finish();  // as above: the bytes so far stay for a resume
      return fail("download cut short", &errDownloadCutShort);
    }
    result.sha256 = file.digestHex();
    if (!request.sha256.empty() && asciiLower(request.sha256) != result.sha256) {
      file.remove();
      return fail("download digest mismatch", &errDigestMismatch);
    }
    QV_TRY(file.finish(request.sync));
    return result;
  }

 private:
  struct Exchange {
    std::string method{};
    std::string url{};
    HttpHeaders headers{};
    std::string body{};
    std::chrono::milliseconds minTimeout{0};
    std::chrono::milliseconds maxTimeout{0};
    std::chrono::milliseconds stallTimeout{0};
    // libcurl's receive buffer; zero keeps its own (16 KiB).
    long bufferSize = 0;
    // Where the transfer in flight is published for the sink.
    const Transfer** current = nullptr;
  };

  static std::unexpected<Error> transportFailure(const Transfer& t, const Outcome& o) {
    switch (t.abort) {
      case Transfer::Abort::kStalled:
        return fail("transfer stalled: nothing received in time", &errStalled);
      case Transfer::Abort::kHeaderTimeout:
        return fail("request timed out: no response headers in time", &errTimedOut);
      case Transfer::Abort::kAddress:
        return fail("connection address refused", &errAddressRefused);
      case Transfer::Abort::kNone:
        break;
    }
    std::string text = failureText(o);
    if (o.rc == CURLE_OPERATION_TIMEDOUT) return fail("request timed out: " + text, &errTimedOut);
    return fail("request failed: " + text);
  }

  // Sends the request and follows redirects by hand, so that the origin rule
  // and the count are ours. before runs ahead of each hop; sink takes every
  // hop's body. Returns the last hop's transfer and how it ended.
  template <class Before, class Sink>
  Result<std::pair<Transfer, Outcome>> exchange(Exchange ex, std::stop_token stop, Before before,
                                                Sink sink) {
    using clock = std::chrono::steady_clock;
    auto limit = options_.timeout;
    if (limit.count() > 0 && ex.minTimeout > limit) limit = ex.minTimeout;
    if (ex.maxTimeout.count() > 0 && (limit.count() == 0 || ex.maxTimeout < limit))
      limit = ex.maxTimeout;
    const bool bounded = limit.count() > 0;
    const auto deadline = clock::now() + limit;
    for (int sent = 0;; ++sent) {
      long remaining = 0;
      if (bounded) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
        if (left <= 0) return fail("request timed out", &errTimedOut);
        remaining = static_cast<long>(left);
      }
      Transfer t;
      t.stop = stop;
      t.response.url = ex.url;
      t.sink = sink;
      if (ex.current != nullptr) *ex.current = &t;
      before(t.response);
      auto outcome = once(t, ex, remaining);
      if (ex.current != nullptr) *ex.current = nullptr;
      if (!outcome) return std::unexpected(outcome.error());
      int status = t.response.status;
      std::string location = t.response.header("location");
      if (outcome->rc != CURLE_OK || !isRedirect(status) || location.empty())
        return std::pair{std::move(t), std::move(*outcome)};

      if (sent + 1 > options_.maxRedirects)
        return fail("redirect rejected: too many redirects", &errRedirectRejected);
      auto next = resolveUrl(ex.url, location);
      bool allowed =
          next && (options_.redirectRule ? (next->scheme == "http" || next->scheme == "https") &&
                                               options_.redirectRule(next->url)
                                         : originMatches(options_.redirectOrigin, *next));
      if (!allowed) return fail("redirect rejected", &errRedirectRejected);
      ex.url = next->url;
      if ((status == 301 || status == 302 || status == 303) && ex.method != "GET" &&
          ex.method != "HEAD") {
        ex.method = "GET";
        ex.body.clear();
        std::erase_if(ex.headers, [](const auto& h) {
          auto n = asciiLower(h.first);
          return n == "content-type" || n == "content-length";
        });
      }
    }
  }

  Result<Outcome> once(Transfer& t, const Exchange& ex, long timeoutMs) {
    if (const auto& lib = curlLibrary(); !lib)
      return fail("http client unavailable: " + lib.error().message());
    auto proxy = proxyFor(options_.proxy, ex.url);
    if (!proxy) return std::unexpected(proxy.error());

    CURL* h = pool_.take();
    if (h == nullptr) return fail("http client unavailable");
    struct Giver {
      HandlePool& pool;
      CURL* h;
      ~Giver() { pool.give(h); }
    } giver{pool_, h};

    char errbuf[CURL_ERROR_SIZE] = {0};
    std::unique_ptr<curl_slist, SlistDeleter> list;
    auto add = [&](const std::string& line) {
      curl_slist* n = curl().slist_append(list.get(), line.c_str());
      if (n != nullptr) {
        (void)list.release();
        list.reset(n);
      }
    };
    for (const auto& [name, value] : ex.headers) add(name + ": " + value);
    // libcurl would otherwise wait for "100 Continue" before larger bodies.
    add("Expect:");

    curl().easy_setopt(h, CURLOPT_URL, ex.url.c_str());
    curl().easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl().easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl().easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl().easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl().easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
    curl().easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl().easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl().easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl().easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl().easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl().easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl().easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    // An explicit empty proxy turns libcurl's own environment lookup off; the
    // choice is made by proxyFor from the proxies the client was given.
    curl().easy_setopt(h, CURLOPT_PROXY, proxy->has_value() ? proxy->value().c_str() : "");
    if (timeoutMs > 0) curl().easy_setopt(h, CURLOPT_TIMEOUT_MS, timeoutMs);
    if (options_.connectTimeout.count() > 0)
      curl().easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                         static_cast<long>(options_.connectTimeout.count()));
    if (options_.idleConnectionTimeout.count() > 0)
      curl().easy_setopt(h, CURLOPT_MAXAGE_CONN,
                         static_cast<long>(options_.idleConnectionTimeout.count()));
    if (!options_.caFile.empty()) curl().easy_setopt(h, CURLOPT_CAINFO, options_.caFile.c_str());
    if (ex.bufferSize > 0) curl().easy_setopt(h, CURLOPT_BUFFERSIZE, ex.bufferSize);
    // Both watches run from onProgress, which libcurl calls at least once a
    // second also while nothing arrives.
    t.lastData = Transfer::clock::now();
    t.stall = ex.stallTimeout;
    if (options_.headerTimeout.count() > 0) t.headerDeadline = t.lastData + options_.headerTimeout;
    if (options_.addressRule && !proxy->has_value()) {
      t.addressRule = &options_.addressRule;
      curl().easy_setopt(h, CURLOPT_PREREQFUNCTION, onPrereq);
      curl().easy_setopt(h, CURLOPT_PREREQDATA, &t);
    }

    if (ex.method == "HEAD") {
      curl().easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (ex.method == "GET" && ex.body.empty()) {
      curl().easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else {
      curl().easy_setopt(h, CURLOPT_POST, 1L);
      curl().easy_setopt(h, CURLOPT_POSTFIELDS, ex.body.data());
      curl().easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(ex.body.size()));
      if (ex.method != "POST") curl().easy_setopt(h, CURLOPT_CUSTOMREQUEST, ex.method.c_str());
    }

    Outcome o;
    o.rc = curl().easy_perform(h);
    if (o.rc != CURLE_OK) o.text = errbuf[0] != '\0' ? errbuf : curl().easy_strerror(o.rc);
    return o;
  }

  CurlHttpOptions options_;
  HandlePool pool_;
};

}  // namespace

Result<DownloadResult> HttpClient::download(const DownloadRequest&, std::stop_token) {
  return fail("download not supported by this client");
}

std::string HttpResponse::header(std::string_view name) const {
  std::string want = asciiLower(name);
  for (const auto& [n, v] : headers)
    if (n == want) return v;
  return {};
}

bool redirectAllowed(std::string_view origin, std::string_view fromUrl, std::string_view location) {
  auto next = resolveUrl(std::string(fromUrl), std::string(location));
  return next && originMatches(origin, *next);
}

std::shared_ptr<HttpClient> newCurlHttpClient(CurlHttpOptions options) {
  return std::make_shared<CurlHttpClient>(std::move(options));
}

}  // namespace qv
