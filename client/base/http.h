// The engine's HTTP client interface. The libcurl implementation lives in
// http.cpp; tests substitute their own client or point it at a loopback server.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/download_file.h"
#include "base/machine_env.h"
#include "base/proxy.h"
#include "base/result.h"

namespace qv {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string body;
  // Bodies longer than this fail the call instead of being read whole.
  std::size_t maxBody = 16 * 1024 * 1024;
  // When true, a body that cannot be read whole once the status line and the
  // headers have arrived (longer than maxBody, the connection lost, the time
  // limit reached) is not a failure: the response carries the bytes read so
  // far and complete is false. Callers that decode the body then meet a
  // decode failure, which is what a reply cut short should be.
  bool allowPartialBody = false;
  // The whole exchange may take at least this long, even when the client's
  // own time limit is shorter. Zero keeps the client's limit.
  std::chrono::milliseconds minTimeout{0};
  // The whole exchange takes at most this long, even when the client has no
  // time limit or a longer one. Zero keeps the client's limit.
  std::chrono::milliseconds maxTimeout{0};
};

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;  // names lower-cased
  std::string body;
  // False when the body was cut short (see HttpRequest::allowPartialBody).
  bool complete = true;
  // The URL that produced this response, after any redirects followed.
  std::string url{};
  // Value of the first header of that (lower-case) name, or empty.
  std::string header(std::string_view name) const;
};

// A GET whose body goes to a file as it arrives, so its size is bounded only
// by maxBytes and the disk, never by memory.
struct DownloadRequest {
  std::string url;
  HttpHeaders headers{};
  // The file the body is written to. It is created with mode 0600 when
  // missing and never followed when it is a symbolic link. The caller picks
  // the name (a temporary name beside the final one) and renames it when the
  // download is whole.
  std::string path{};
  // When true and the file already holds bytes, only the rest is asked for
  // ("Range: bytes=<size>-"); a server that answers with the whole body
  // (200) or cannot serve that range (416) starts the file over.
  bool resume = false;
  // The lower-case hexadecimal SHA-256 the whole file must have; empty when
  // not checked. A mismatch removes the file, so it is never resumed.
  std::string sha256{};
  // The largest the whole file may grow; zero means no limit. A body over it
  // fails the call and removes the file.
  std::uint64_t maxBytes = 0;
  // Called after each piece is taken for the file: the bytes of the file so
  // far (the last of them may still be on their way to the disk) and the
  // whole size when the server named it.
  std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)> progress{};
  // Called once the last hop's headers are in and its body is about to be
  // written (a 200, or a 206 at the right offset): its status and headers and
  // the bytes of the file that are kept (the write offset).
  std::function<void(int status, const HttpHeaders& headers, std::uint64_t offset)> onBodyStart{};
  // The whole exchange may take at least this long, even when the client's
  // own time limit is shorter. Zero keeps the client's limit.
  std::chrono::milliseconds minTimeout{0};
  // A transfer that receives nothing for this long fails with errStalled,
  // keeping what it wrote. Zero means the exchange's limit alone applies.
  std::chrono::milliseconds stallTimeout{std::chrono::seconds(30)};
  // Whether the whole file is flushed to the disk before the call returns.
  // Callers that check the file's digest every time they use it can do
  // without.
  bool sync = true;
};

struct DownloadResult {
  // 200 or 206 for a body written to the file; any other status writes
  // nothing and leaves the file as it was.
  int status = 0;
  HttpHeaders headers{};    // names lower-cased
  std::string url{};        // after any redirects followed
  std::uint64_t bytes = 0;  // the file's size afterwards
  std::string sha256{};     // lower-case hex of the whole file, when written
  bool resumed = false;     // the bytes already in the file were kept
};

// The failure of a download whose body ended before the length the server
// named, or before the end of a chunked body. The bytes received stay in the
// file, so a call with resume set continues from there.
inline const Sentinel errDownloadCutShort{"download cut short"};
// The whole file's SHA-256 differs from DownloadRequest::sha256.
inline const Sentinel errDigestMismatch{"digest mismatch"};
// A 206 whose Content-Range does not start at the bytes the file holds.
inline const Sentinel errDownloadRange{"download range mismatch"};
// Nothing arrived for DownloadRequest::stallTimeout.
inline const Sentinel errStalled{"transfer stalled"};
// A redirect the rules refuse, or one too many.
inline const Sentinel errRedirectRejected{"redirect rejected"};
// A time limit of the exchange passed (the whole exchange or the headers).
inline const Sentinel errTimedOut{"request timed out"};
// CurlHttpOptions::addressRule refused the address connected to.
inline const Sentinel errAddressRefused{"connection address refused"};

// A transport failure (no answer, time-out, refused redirect, body too long)
// is an Error; any HTTP status, 4xx and 5xx included, is a response.
class HttpClient {
 public:
  virtual ~HttpClient() = default;
  virtual Result<HttpResponse> send(const HttpRequest& request, std::stop_token stop = {}) = 0;

  // Streams a GET's body into DownloadRequest::path, with the digest taken
  // as the bytes arrive. Redirects, proxies and time limits are those of
  // send. A cancelled, timed-out or cut-off transfer keeps what it wrote.
  // Clients that cannot stream (test doubles) fail by default.
  virtual Result<DownloadResult> download(const DownloadRequest& request,
                                          std::stop_token stop = {});
};

// How the libcurl client behaves for every request it sends.
struct CurlHttpOptions {
  // Limit for a whole exchange: connecting, every redirect and the last byte
  // of the body. Zero means no limit.
  std::chrono::milliseconds timeout{std::chrono::seconds(8)};
  // When set (scheme://host[:port], no trailing slash), a redirect is followed
  // only when the new URL's scheme, "://" and host with its port, if any,
  // equal this text byte for byte; any other redirect fails the call with
  // "redirect rejected". When empty, redirects to any http or https URL are
  // followed.
  std::string redirectOrigin{};
  // Redirects followed in a row; one more fails the call with
  // "redirect rejected".
  int maxRedirects = 4;
  // When set, it decides every redirect in place of redirectOrigin: it gets
  // the new URL, resolved against the one it came with, as libcurl prints it.
  std::function<bool(const std::string& url)> redirectRule{};
  // When set, asked for the address of every direct connection a request
  // uses, on every hop and for reused connections too; a refusal fails the
  // call with errAddressRefused before anything is sent. Through a proxy the
  // address connected to is the proxy's, which the user chose, so the rule
  // is not asked there.
  std::function<bool(const std::string& address)> addressRule{};
  // Limit for connecting, the TLS handshake included. Zero: libcurl's own.
  std::chrono::milliseconds connectTimeout{0};
  // Limit from the start of each hop to its response headers. Zero: none.
  std::chrono::milliseconds headerTimeout{0};
  // Open connections idle for longer than this are not reused. Zero:
  // libcurl's own.
  std::chrono::seconds idleConnectionTimeout{0};
  // A file of CA certificates trusted instead of the system store; empty
  // keeps the system store.
  std::string caFile{};
  // The proxies of every request (proxyFor), as the caller was handed them
  // with the machine's facts; the default sends every request direct. The
  // client never looks at the environment of the process for them.
  ProxyConfig proxy{};
};

// Whether a redirect from fromUrl to location (absolute or relative) may be
// followed under the origin rule of CurlHttpOptions::redirectOrigin.
bool redirectAllowed(std::string_view origin, std::string_view fromUrl, std::string_view location);

// The libcurl client. Safe for concurrent use; connections are reused.
// Proxies come from CurlHttpOptions::proxy; loopback addresses and
// localhost never go through a proxy. No User-Agent header is added.
std::shared_ptr<HttpClient> newCurlHttpClient(CurlHttpOptions options = {});

}  // namespace qv
