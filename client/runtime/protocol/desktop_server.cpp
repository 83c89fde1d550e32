// The desktop protocol server: one reader (the caller's thread), one worker
// with a bounded queue, a pusher that sends every change of the state object,
// and one task per read action. Every line is written whole under one output
// lock; the state is always built before that lock is taken.
#include "runtime/protocol/desktop_server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <system_error>
#include <thread>
#include <vector>

#include "base/signal.h"
#include "runtime/platform/platform.h"
#include "runtime/protocol/line_codec.h"
#include "runtime/state/status_rows.h"

namespace qv::runtime {
namespace {

constexpr const char* kQueueFull = "操作正在进行，请稍后再试";
constexpr const char* kBadAgent = "应用无效";
constexpr const char* kActionCrashed = "这个操作没能完成，请再试一次";
// The reader's gathered replies are written out once they hold this much.
constexpr std::size_t kGatherLimit = 64 * 1024;

// Where a reply goes: out at once, or among the reader's gathered replies.
enum class Via { kWrite, kReader };

class Server : public std::enable_shared_from_this<Server> {
 public:
  Server(std::shared_ptr<App> app, int out, ServeOptions options)
      : app_(std::move(app)), out_(out), options_(std::move(options)) {}

  void start() {
    auto self = shared_from_this();
    worker_ = std::jthread([self](std::stop_token stop) { self->work(stop); });
    pusher_ = std::jthread([self](std::stop_token stop) { self->push(stop); });
    // A worker that cannot be started leaves fewer; with none at all every
    // read is refused with an error reply rather than lost.
    for (std::size_t i = 0; i < options_.readWorkers; ++i) {
      try {
        readers_.emplace_back([self](std::stop_token stop) { self->read(stop); });
      } catch (const std::system_error&) {
        break;
      }
    }
  }

  // Writes one whole line; a failed write is dropped and serving goes on.
  void writeLine(const std::string& line) {
    std::lock_guard lock(outMu_);
    std::size_t off = 0;
    while (off < line.size()) {
      ssize_t n = ::write(out_, line.data() + off, line.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      off += static_cast<std::size_t>(n);
    }
  }

  // The reply with the state object; when the state cannot be built (an
  // allocation failed), the reply still goes, without it.
  void replyWithState(const std::string& id, const std::string& error, Via via = Via::kWrite) {
    std::string line;
    try {
      DesktopState state = app_->desktopState();
      line = desktopReplyLine(id, &state, error, &texts_);
    } catch (const std::exception&) {
      replyError(id, error.empty() ? kActionCrashed : error, via);
      return;
    }
    send(line, via);
  }

  // The first line, before any request: the state object alone.
  std::string stateLine(const DesktopState& state) {
    return desktopReplyLine("", &state, "", &texts_);
  }

  void replyError(const std::string& id, const std::string& error, Via via = Via::kWrite) {
    send(desktopReplyLine(id, nullptr, error), via);
  }

  // Writes out the replies the reader gathered. The reader calls it before
  // it waits for more input and before it hands a request to another
  // thread, so its replies still go out in the order of their requests and
  // ahead of any reply to a later request.
  void flushGathered() {
    if (gathered_.empty()) return;
    writeLine(gathered_);
    gathered_.clear();
  }

  // Offers a request to the worker without waiting; false when the queue is full.
  bool offer(DesktopRequest request) {
    {
      std::lock_guard lock(queueMu_);
      if (queue_.size() >= options_.queueCapacity) return false;
      queue_.push_back(std::move(request));
    }
    queueCv_.notify_one();
    return true;
  }

  // Queues a read for the read workers; a read that cannot be queued is
  // answered with an error at once. Called by the reader only.
  void runRead(DesktopRequest request) {
    flushGathered();
    {
      std::lock_guard lock(readMu_);
      if (!readers_.empty() && reads_.size() < options_.readQueueCapacity) {
        reads_.push_back(std::move(request));
        readCv_.notify_one();
        return;
      }
    }
    replyError(request.id, kQueueFull, Via::kReader);
  }

  // Ends the worker (after its current action), the read workers and the
  // pusher. Only the pusher is waited for: the worker's action and a read
  // may be blocked on the network or a tool, and they end with the process
  // rather than hold up its exit. They keep their reference to the server.
  void stop() {
    worker_.request_stop();
    for (auto& r : readers_) r.request_stop();
    pusher_.request_stop();
    if (pusher_.joinable()) pusher_.join();
    if (worker_.joinable()) worker_.detach();
    for (auto& r : readers_)
      if (r.joinable()) r.detach();
  }

 private:
  void send(const std::string& line, Via via) {
    if (via == Via::kWrite) {
      writeLine(line);
      return;
    }
    // A long reply gains nothing by waiting for others: it goes out as it
    // is, after those gathered before it, rather than be copied first.
    if (line.size() >= kGatherLimit / 4) {
      flushGathered();
      writeLine(line);
      return;
    }
    gathered_ += line;
    if (gathered_.size() >= kGatherLimit) flushGathered();
  }

  Status call(DesktopRequest& request) {
    try {
      return options_.action(*app_, request);
    } catch (const std::exception&) {
      return fail(kActionCrashed);
    }
  }

  void work(std::stop_token stop) {
    for (;;) {
      DesktopRequest request;
      {
        std::unique_lock lock(queueMu_);
        queueCv_.wait(lock, stop, [&] { return !queue_.empty(); });
        if (stop.stop_requested()) return;
        request = std::move(queue_.front());
        queue_.pop_front();
      }
      Status result = call(request);
      std::string error;
      if (!result) {
        error = result.error().message();
        View v = views::error();
        v.agent = request.agent;
        v.line = error;
        app_->show(v);
      }
      replyWithState(request.id, error);
    }
  }

  void read(std::stop_token stop) {
    for (;;) {
      DesktopRequest request;
      {
        std::unique_lock lock(readMu_);
        readCv_.wait(lock, stop, [&] { return !reads_.empty(); });
        if (stop.stop_requested()) return;
        request = std::move(reads_.front());
        reads_.pop_front();
      }
      Status result = call(request);
      replyWithState(request.id, result ? std::string() : result.error().message());
    }
  }

  void push(std::stop_token stop) {
    std::string last;
    bool pushed = false;
    for (;;) {
      {
        std::unique_lock lock(pushMu_);
        pushCv_.wait_for(lock, stop, options_.pushInterval, [] { return false; });
      }
      if (stop.stop_requested()) return;
      // A state that cannot be built this round (an allocation failed) is
      // pushed at the next one; the pusher never ends for it.
      std::string bytes;
      try {
        DesktopState state = app_->desktopState();
        JsonWriter w;
        writeJson(w, state, texts_);
        bytes = w.take();
      } catch (const std::exception&) {
        continue;
      }
      if (pushed && bytes == last) continue;
      writeLine("{\"state\":" + bytes + "}\n");
      last = std::move(bytes);
      pushed = true;
    }
  }

  std::shared_ptr<App> app_;
  // The state lines' kept texts, shared by the replies and the pushes.
  StateTexts texts_;
  int out_;
  ServeOptions options_;
  std::mutex outMu_;
  std::mutex queueMu_;
  std::condition_variable_any queueCv_;
  std::deque<DesktopRequest> queue_;
  std::mutex pushMu_;
  std::condition_variable_any pushCv_;
  std::jthread worker_;
  std::jthread pusher_;
  std::mutex readMu_;
  std::condition_variable_any readCv_;
  std::deque<DesktopRequest> reads_;
  std::vector<std::jthread> readers_;  // written only by start(), before any read arrives
  // The replies of the requests the reader answers itself, gathered while
  // more requests are at hand: pipelined requests then cost one write for
  // many replies. Touched by the reader's thread only.
  std::string gathered_;
};

// The rows shown before the first refresh has run.
void addProvisionalRows(App& app) {
  // The tool manager keeps a row for every agent, so no rows at all means a
  // table without one, whose command-line tools are looked up directly.
  const FlowContext& context = app.context();
  const std::vector<ToolStatus> tools = context.env.ToolSnapshot();
  const bool haveTools = !tools.empty();
  std::vector<AgentStatus> rows;
  for (core::Agent agent : core::kAllAgents) {
    AgentStatus row;
    row.agent = core::agentId(agent);
    row.name = core::agentName(agent);
    // The machine's own table never waits here for the login shell's
    // answer: the first state line comes at once, the refresh corrects it.
    if (context.env.platform)
      row.configured = context.env.platform->provisionalConfigured(agent, context.origin());
    else
      row.configured = context.configured(agent).second;
    bool inspected = true;
    if (haveTools) {
      inspected = false;
      for (const auto& t : tools) {
        if (t.agent != row.agent) continue;
        row.installed = t.cliInstalled;
        inspected = t.inspected;
        break;
      }
    } else {
      row.installed = context.env.FindCLI(agent);
    }
    // Until the tools are inspected, and for a connected agent until its
    // balance is read, the row is being checked.
    std::optional<RowState> local;
    if (inspected) local = localRowState(row.installed, row.configured);
    applyRowBadge(row, local.value_or(RowState::kChecking));
    rows.push_back(std::move(row));
  }
  app.addRows(std::move(rows));
}

void handleRequestLine(Server& server, App& app, std::string_view line) {
  auto decoded = decodeDesktopRequest(line);
  if (!decoded) {
    server.replyError(decoded.error().id, kBadRequest, Via::kReader);
    return;
  }
  // The decoder parsed the agent; the read reservation and the dispatcher
  // below take the parsed value.
  DesktopRequest& request = *decoded;
  if (request.action == "state") {
    server.replyWithState(request.id, "", Via::kReader);
    return;
  }
  if (request.action == "cancel-install") {
    // No agent cancels every task; a word that is no agent is refused.
    if (!request.agent.empty() && !request.parsedAgent) {
      server.replyError(request.id, kBadAgent, Via::kReader);
      return;
    }
    app.cancelInstalls(request.parsedAgent);
    server.replyWithState(request.id, "", Via::kReader);
    return;
  }
  if (isReadAction(request.action)) {
    server.runRead(app.reserveRead(std::move(request)));
    return;
  }
  std::string id = request.id;
  server.flushGathered();
  if (!server.offer(std::move(request))) server.replyError(id, kQueueFull, Via::kReader);
}

// One request line; a line that cannot be handled (an allocation failed)
// is answered with an error, and the reader goes on with the next.
void handleLine(Server& server, App& app, std::string_view line) {
  try {
    handleRequestLine(server, app, line);
  } catch (const std::exception&) {
    server.replyError("", kActionCrashed, Via::kReader);
  }
}

// The page reads the engine's replies as fast as it can, but a burst of them
// (a pipelined run of requests, a long list) fills the system's 64 KiB pipe
// within a few replies, and the engine then waits for the reader at every
// fill. With four times that (four gathered writes) it waits far less often,
// and a larger pipe bought nothing more here; the size counts against the
// user's pipe quota, so it stays at that. Not a pipe, or the size refused
// (the quota is spent): the output stays as it is.
void widenReplyPipe(int out) {
  struct stat st {};
  if (::fstat(out, &st) != 0 || !S_ISFIFO(st.st_mode)) return;
  constexpr int kReplyPipeBytes = 256 << 10;
  if (::fcntl(out, F_GETPIPE_SZ) < kReplyPipeBytes) (void)::fcntl(out, F_SETPIPE_SZ, kReplyPipeBytes);
}

}  // namespace

Status ServeDesktop(const std::shared_ptr<App>& app, int in, int out, ServeOptions options) {
  std::chrono::milliseconds shutdownWait = options.shutdownWait;
  widenReplyPipe(out);
  auto server = std::make_shared<Server>(app, out, std::move(options));
  // The first state line, before any of the server's threads is started:
  // nothing can be asked before it, and the threads' start (stacks, memory
  // arenas) would only stand in its way. Should it fail to be built, the
  // pusher sends the state as soon as it can.
  try {
    addProvisionalRows(*app);
    DesktopState state = app->desktopState();
    server->writeLine(server->stateLine(state));
  } catch (const std::exception&) {
  }
  server->start();
  DesktopRequest refresh;
  refresh.action = "refresh";
  server->offer(std::move(refresh));

  Status result = ok();
  std::string pending;
  bool discarding = false;  // inside a line that was already refused as too long
  char buf[16384];
  constexpr std::size_t kMaxContent = kMaxRequestLine - 1;
  for (;;) {
    server->flushGathered();
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      result = fail(std::string("read: ") + std::strerror(errno));
      break;
    }
    if (n == 0) break;
    std::string_view chunk(buf, static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      std::size_t nl = chunk.find('\n');
      std::string_view piece = chunk.substr(0, nl);
      chunk = nl == std::string_view::npos ? std::string_view() : chunk.substr(nl + 1);
      if (discarding) {
        if (nl != std::string_view::npos) discarding = false;
        continue;
      }
      if (pending.size() + piece.size() > kMaxContent) {
        // A line too long to be a request: refuse it, drop the rest of it and
        // keep serving the lines after it.
        server->replyError("", kBadRequest, Via::kReader);
        pending.clear();
        discarding = nl == std::string_view::npos;
        continue;
      }
      pending.append(piece);
      if (nl == std::string_view::npos) break;
      std::string_view line(pending);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      handleLine(*server, *app, line);
      pending.clear();
    }
  }
  if (!pending.empty() && !discarding) {
    std::string_view line(pending);
    if (line.back() == '\r') line.remove_suffix(1);
    handleLine(*server, *app, line);
  }
  server->flushGathered();

  app->stopInstalls(shutdownWait);
  server->stop();
  return result;
}

}  // namespace qv::runtime
