// The WebSocket client over Boost.Beast: plain TCP for "ws", TLS for "wss". The connection is
// never closed with a close frame: dropping it closes the socket. The closing handshake that the
// service starts (or that its protocol error starts) has a time limit.
#include "agent_client/ws_client.hpp"

#include <deque>
#include <mutex>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "agent_client/wait_any.hpp"
#include "auth/trust_roots.hpp"
#include "auth/url_check.hpp"

namespace quarrin {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// How long the service has to close the connection once the closing handshake has begun.
constexpr auto kClosingLimit = std::chrono::seconds(5);

// Beast's TCP stream under a rate policy of our own, which changes no rate: through this type
// the teardown at the end of a closing handshake is the bounded one below, found for these
// streams in place of Beast's, which waits for the peer to close TCP as long as that takes.
struct BoundedTeardown : beast::unlimited_rate_policy {};
using TcpStream = beast::basic_stream<tcp, asio::any_io_executor, BoundedTeardown>;
using PlainWs = websocket::stream<TcpStream>;
using TlsWs = websocket::stream<beast::ssl_stream<TcpStream>>;

// Runs `start` (the stream's own teardown) with a time limit: when the service has not closed
// the connection within kClosingLimit, the socket is closed and the teardown counts as
// complete, so the read that ran the closing handshake ends with what ended the stream (the
// close frame or the protocol error), as with a service that closes in time.
template <class Stream, class Start, class Handler>
void bounded_teardown(Stream& stream, Start start, Handler&& handler) {
  auto& socket = beast::get_lowest_layer(stream).socket();
  struct Watch {
    explicit Watch(asio::any_io_executor executor) : timer(std::move(executor), kClosingLimit) {}
    asio::steady_timer timer;
    bool done = false;  // the socket is touched only while the teardown runs
    bool cut = false;
  };
  auto watch = std::make_shared<Watch>(socket.get_executor());
  watch->timer.async_wait([watch, &socket](boost::system::error_code ec) {
    if (ec || watch->done) return;
    watch->cut = true;
    boost::system::error_code ignored;
    socket.close(ignored);
  });
  auto executor = asio::get_associated_executor(handler, socket.get_executor());
  start(asio::bind_executor(executor, [watch, handler = std::forward<Handler>(handler)](boost::system::error_code ec) mutable {
    watch->done = true;
    watch->timer.cancel();
    std::move(handler)(watch->cut ? boost::system::error_code() : ec);
  }));
}

// Found by argument-dependent lookup from Beast's closing handshake.
template <class Handler>
void async_teardown(beast::role_type role, TcpStream& stream, Handler&& handler) {
  bounded_teardown(
      stream, [role, &stream](auto done) { websocket::async_teardown(role, stream.socket(), std::move(done)); },
      std::forward<Handler>(handler));
}
template <class Handler>
void async_teardown(beast::role_type role, beast::ssl_stream<TcpStream>& stream, Handler&& handler) {
  bounded_teardown(
      stream, [role, &stream](auto done) { beast::async_teardown(role, stream, std::move(done)); },
      std::forward<Handler>(handler));
}

// The largest message read from the service. What goes back is bounded by the tool-output cut;
// what comes in carries whole tool requests and answers, so the bound is generous.
constexpr std::size_t kMaxIncomingMessage = 64 * 1024 * 1024;

// A socket error in the words a user reads: OS errors as "strerror (os error N)".
std::string describe(const boost::system::error_code& ec) {
  if (ec == websocket::error::message_too_big || ec == websocket::error::buffer_overflow) {
    return "message from Agent service is larger than 64 MiB";
  }
  if (ec == asio::error::eof || ec == beast::http::error::end_of_stream) {
    return "connection closed without a closing handshake";
  }
  if (ec.category() == boost::system::system_category()) return os_error(ec.value()).message;
  return ec.message();
}

bool is_ip_literal(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

// The connection's state. The stream is touched only on `executor`, a strand of its own, so that
// reading goes on while the session's coroutine (on its own strand) stores and forwards what was
// read: received messages wait in `frames`, in order, up to a bound, and the coroutine takes
// them without a hand-off between threads as long as some are waiting.
struct WsConnection::Impl : std::enable_shared_from_this<WsConnection::Impl> {
  explicit Impl(asio::any_io_executor executor) : executor(std::move(executor)) {}

  // Reading stops while this much waits untaken or in the taker's hands, and goes on once it is
  // down to half. The message last taken counts until its taker comes back for more (start_read
  // or take_frame): a message of many MiB is handled (parsed, stored) while nothing more is read
  // beside it, so that the next one does not arrive on top of it.
  static constexpr std::size_t kQueuedFrames = 1024;
  static constexpr std::size_t kQueuedBytes = 16 * 1024 * 1024;

  using StringBuffer = asio::dynamic_string_buffer<char, std::char_traits<char>, std::allocator<char>>;

  asio::any_io_executor executor;
  std::optional<asio::ssl::context> tls_context;
  std::variant<std::monostate, std::unique_ptr<PlainWs>, std::unique_ptr<TlsWs>> ws;
  // The message being read, read straight into the text that its frame then owns (no copy, and
  // no buffer of the largest message kept afterwards); the read holds `incoming_buffer` by reference.
  std::string incoming;
  std::optional<StringBuffer> incoming_buffer;

  // On the executor only.
  bool writing = false;  // a write is outstanding
  bool closed = false;   // the socket was closed on purpose (time-out, stop or drop)
  bool reading = false;  // a read is outstanding

  std::mutex mutex;
  bool started = false;  // reading was asked for
  bool paused = false;   // reading waits for room in `frames`
  std::deque<WsFrame> frames;
  std::size_t queued_bytes = 0;
  std::size_t held_bytes = 0;  // the message last taken, until its taker comes back
  std::optional<WsFrame> terminal;  // End or Error, repeated for every later take
  std::function<void()> waker;
  std::function<void()> on_terminal;  // a send that waits for the end of the stream

  template <class F>
  decltype(auto) visit(F&& f) {
    if (auto* plain = std::get_if<std::unique_ptr<PlainWs>>(&ws)) return f(**plain);
    return f(*std::get<std::unique_ptr<TlsWs>>(ws));
  }

  void close_socket() {
    closed = true;
    if (std::holds_alternative<std::monostate>(ws)) return;
    visit([](auto& stream) {
      boost::system::error_code ignored;
      beast::get_lowest_layer(stream).socket().close(ignored);
    });
  }

  bool full() const { return frames.size() >= kQueuedFrames || queued_bytes + held_bytes >= kQueuedBytes; }
  bool half_empty() const { return frames.size() < kQueuedFrames / 2 && queued_bytes + held_bytes < kQueuedBytes / 2; }

  // On the executor: queues one item and reads on while there is room.
  void deliver(WsFrame frame) {
    std::function<void()> wake;
    std::function<void()> ended;
    bool more = false;
    {
      std::lock_guard lock(mutex);
      reading = false;
      if (frame.kind == WsFrame::Kind::End || frame.kind == WsFrame::Kind::Error) {
        terminal = std::move(frame);
        ended = std::exchange(on_terminal, nullptr);
      } else {
        queued_bytes += frame.data.size();
        frames.push_back(std::move(frame));
        more = !full();
        paused = !more;
      }
      wake = std::exchange(waker, nullptr);
    }
    if (wake) wake();
    if (ended) ended();
    if (more) read_next();
  }

  // On the executor: runs `then` once the receiving side holds the end of the stream, at once
  // when it does already; false (and `then` dropped) when no read is outstanding to deliver it.
  bool when_terminal(std::function<void()> then) {
    std::unique_lock lock(mutex);
    if (terminal) {
      lock.unlock();
      then();
      return true;
    }
    if (!reading) return false;
    on_terminal = std::move(then);
    return true;
  }

  // On the executor.
  void read_next() {
    if (reading) return;
    reading = true;
    incoming = std::string();
    incoming_buffer.emplace(incoming);
    visit([self = shared_from_this()](auto& stream) {
      stream.async_read(*self->incoming_buffer, [self, &stream](boost::system::error_code ec, std::size_t) {
        WsFrame frame;
        self->incoming_buffer.reset();
        if (!ec) {
          frame.kind = stream.got_text() ? WsFrame::Kind::Text : WsFrame::Kind::Binary;
          frame.data = std::exchange(self->incoming, std::string());
        } else if (ec == websocket::error::closed) {
          frame.kind = WsFrame::Kind::End;
        } else {
          frame.kind = WsFrame::Kind::Error;
          frame.data = describe(ec);
        }
        self->deliver(std::move(frame));
      });
    });
  }

  // From any thread: starts reading, or resumes it once there is room again.
  void want_more(std::unique_lock<std::mutex>& lock) {
    if (terminal || (started && !(paused && half_empty()))) return;
    started = true;
    paused = false;
    lock.unlock();
    // Posted, never dispatched: the caller's thread is not to run the connection's handlers.
    asio::post(executor, [self = shared_from_this()] { self->read_next(); });
  }
};

WsConnection::WsConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

WsConnection::~WsConnection() {
  if (!impl_) return;
  // Dropping the connection closes the socket; a pending read then ends and frees the state.
  asio::post(impl_->executor, [impl = impl_] { impl->close_socket(); });
}

void WsConnection::start_read() {
  std::unique_lock lock(impl_->mutex);
  impl_->held_bytes = 0;
  impl_->want_more(lock);
}

std::optional<WsFrame> WsConnection::take_frame() {
  std::unique_lock lock(impl_->mutex);
  impl_->held_bytes = 0;
  if (impl_->frames.empty()) {
    std::optional<WsFrame> terminal = impl_->terminal;
    if (impl_->started) impl_->want_more(lock);
    return terminal;
  }
  WsFrame frame = std::move(impl_->frames.front());
  impl_->frames.pop_front();
  impl_->queued_bytes -= frame.data.size();
  impl_->held_bytes = frame.data.size();
  impl_->want_more(lock);
  return frame;
}

void WsConnection::set_frame_waker(std::function<void()> waker) {
  std::unique_lock lock(impl_->mutex);
  if (!impl_->frames.empty() || impl_->terminal) {
    lock.unlock();
    waker();
    return;
  }
  impl_->waker = std::move(waker);
}

void WsConnection::clear_frame_waker() {
  std::lock_guard lock(impl_->mutex);
  impl_->waker = nullptr;
}

namespace {

// One send in flight. The write's completion ends it; its time limit, which a stop shortens,
// closes the socket so that the write ends with an error. Shared with the handlers, which may
// run after the sending coroutine has gone on. All but `wakeup` is touched on the connection's
// executor, and read by the sender only after the wake-up.
struct SendOp {
  explicit SendOp(asio::any_io_executor executor) : timer(std::move(executor)) {}
  std::string text;
  Wakeup wakeup;
  asio::steady_timer timer;  // touched on the connection's executor only
  bool done = false;
  bool refused = false;  // the connection was closed before the write could start
  bool ended = false;    // the write was refused because the receiving side ended the stream
  boost::system::error_code ec;
  bool expired = false;
  bool stopped = false;
};

void arm_send_limit(const std::shared_ptr<WsConnection::Impl>& impl, const std::shared_ptr<SendOp>& op) {
  op->timer.async_wait([impl, op](boost::system::error_code ec) {
    if (ec || op->done) return;
    op->expired = true;
    impl->close_socket();
  });
}

}  // namespace

asio::awaitable<Result<WsConnection::SendEnd>> WsConnection::send_text(std::string text,
                                                                       std::chrono::milliseconds limit,
                                                                       CancellationToken* stop,
                                                                       std::chrono::milliseconds after_stop) {
  auto impl = impl_;
  auto op = std::make_shared<SendOp>(impl->executor);
  op->text = std::move(text);
  // The write starts on the connection's executor, where the stream lives.
  asio::post(impl->executor, [impl, op, limit] {
    if (impl->writing || impl->closed) {
      op->refused = true;
      op->done = true;
      op->wakeup.notify();
      return;
    }
    impl->writing = true;
    impl->visit([&](auto& stream) {
      stream.text(true);
      stream.async_write(asio::buffer(op->text), [impl, op, &stream](boost::system::error_code ec, std::size_t) {
        impl->writing = false;
        op->ec = ec;
        // Refused because the read took a close frame or a protocol error and closed the stream:
        // the send ends once that end can be taken, so that it decides the session's end. The
        // closing handshake is bounded, and so is this wait (by the send's own limit, too).
        if (ec == asio::error::operation_aborted && !impl->closed && !stream.is_open() &&
            impl->when_terminal([op] {
              op->ended = true;
              op->done = true;
              op->wakeup.notify();
            })) {
          return;
        }
        op->done = true;
        op->wakeup.notify();
      });
    });
    op->timer.expires_after(limit);
    arm_send_limit(impl, op);
  });

  // The stop leaves the send at most `after_stop` from then (from now, when it came before).
  std::uint64_t subscription = 0;
  if (stop) {
    subscription = stop->subscribe([impl, op, after_stop] {
      asio::post(impl->executor, [impl, op, after_stop] {
        if (op->done) return;
        op->stopped = true;
        const auto by = std::chrono::steady_clock::now() + after_stop;
        if (op->expired || op->timer.expiry() <= by) return;
        op->timer.expires_at(by);  // the pending wait ends as cancelled
        arm_send_limit(impl, op);
      });
    });
  }
  co_await op->wakeup.wait();
  if (stop) stop->unsubscribe(subscription);
  asio::post(impl->executor, [op] { op->timer.cancel(); });

  if (op->refused) co_return fail("connection closed");
  if (op->ec && op->stopped) co_return SendEnd::stopped;
  if (op->ended) co_return SendEnd::ended;
  if (op->expired) co_return fail("timed out sending to Agent service");
  if (op->ec) co_return fail(describe(op->ec));
  co_return SendEnd::sent;
}

Result<void> set_request_header(WsRequest& request, std::string name, std::string value) {
  if (!is_valid_header_value(value)) return fail("failed to parse header value");
  for (auto& [existing, old_value] : request.headers) {
    if (beast::iequals(existing, name)) {
      old_value = std::move(value);
      return {};
    }
  }
  request.headers.emplace_back(std::move(name), std::move(value));
  return {};
}

namespace {

// The connect's shared state: the watchdog's handler may outlive the connecting coroutine.
struct ConnectState {
  explicit ConnectState(asio::any_io_executor ex) : resolver(ex), watchdog(ex) {}
  tcp::resolver resolver;
  asio::steady_timer watchdog;
  std::shared_ptr<WsConnection::Impl> impl;
  bool timed_out = false;
  bool stopped = false;
};

template <class Stream>
asio::awaitable<boost::system::error_code> upgrade(Stream& ws, const WsRequest& request) {
  ws.auto_fragment(false);  // one frame per message
  ws.read_message_max(kMaxIncomingMessage);
  ws.set_option(websocket::stream_base::decorator([headers = request.headers](websocket::request_type& req) {
    for (const auto& [name, value] : headers) req.set(name, value);
  }));
  std::string host = request.host.find(':') != std::string::npos ? "[" + request.host + "]" : request.host;
  if (request.port != (request.tls ? 443 : 80)) host += ":" + std::to_string(request.port);
  auto done = co_await ws.async_handshake(host, request.target, kTuple);
  co_return std::get<0>(done);
}

asio::awaitable<Result<void>> connect_steps(ConnectState& state, const WsRequest& request) {
  auto& impl = *state.impl;
  auto resolved = co_await state.resolver.async_resolve(request.host, std::to_string(request.port), kTuple);
  if (auto ec = std::get<0>(resolved)) co_return fail(describe(ec));
  auto endpoints = std::get<1>(std::move(resolved));

  if (!request.tls) {
    auto& ws = *std::get<std::unique_ptr<PlainWs>>(impl.ws);
    auto connected = co_await beast::get_lowest_layer(ws).async_connect(endpoints, kTuple);
    if (auto ec = std::get<0>(connected)) co_return fail(describe(ec));
    if (auto up = co_await upgrade(ws, request)) co_return fail(describe(up));
    co_return Result<void>{};
  }

  auto& ws = *std::get<std::unique_ptr<TlsWs>>(impl.ws);
  auto connected = co_await beast::get_lowest_layer(ws).async_connect(endpoints, kTuple);
  if (auto ec = std::get<0>(connected)) co_return fail(describe(ec));
  auto& tls = ws.next_layer();
  if (!is_ip_literal(request.host) && !SSL_set_tlsext_host_name(tls.native_handle(), request.host.c_str())) {
    co_return fail("failed to set the TLS server name");
  }
  tls.set_verify_mode(asio::ssl::verify_peer);
  tls.set_verify_callback(asio::ssl::host_name_verification(request.host));
  auto shaken = co_await tls.async_handshake(asio::ssl::stream_base::client, kTuple);
  if (auto ec = std::get<0>(shaken)) co_return fail(describe(ec));
  if (auto up = co_await upgrade(ws, request)) co_return fail(describe(up));
  co_return Result<void>{};
}

}  // namespace

asio::awaitable<Result<std::unique_ptr<WsConnection>>> ws_connect(WsRequest request,
                                                                   std::chrono::milliseconds limit,
                                                                   CancellationToken* stop) {
  auto executor = co_await asio::this_coro::executor;
  auto state = std::make_shared<ConnectState>(executor);
  // The connect runs on the caller's executor; afterwards the stream lives on a strand of its own.
  auto& context = asio::query(executor, asio::execution::context);
  asio::any_io_executor own = asio::make_strand(static_cast<asio::io_context&>(context).get_executor());
  state->impl = std::make_shared<WsConnection::Impl>(own);
  auto& impl = *state->impl;
  if (request.tls) {
    impl.tls_context.emplace(asio::ssl::context::tls_client);
    // The roots that the REST requests trust too; a place that cannot be read is left out alike.
    const TrustRoots roots = system_trust_roots();
    boost::system::error_code ignored;
    if (!roots.file.empty()) impl.tls_context->load_verify_file(roots.file, ignored);
    if (!roots.dir.empty()) impl.tls_context->add_verify_path(roots.dir, ignored);
    impl.ws = std::make_unique<TlsWs>(own, *impl.tls_context);
  } else {
    impl.ws = std::make_unique<PlainWs>(own);
  }

  state->watchdog.expires_after(limit);
  state->watchdog.async_wait([weak = std::weak_ptr<ConnectState>(state)](boost::system::error_code ec) {
    auto alive = weak.lock();
    if (ec || !alive) return;
    alive->timed_out = true;
    alive->resolver.cancel();
    alive->impl->close_socket();
  });

  // A stop ends the attempt the same way as the watchdog, from the connection's executor.
  std::uint64_t subscription = 0;
  if (stop) {
    subscription = stop->subscribe([weak = std::weak_ptr<ConnectState>(state), executor] {
      asio::post(executor, [weak] {
        auto alive = weak.lock();
        if (!alive) return;
        alive->stopped = true;
        alive->resolver.cancel();
        alive->impl->close_socket();
      });
    });
  }

  auto result = co_await connect_steps(*state, request);
  if (stop) stop->unsubscribe(subscription);
  state->watchdog.cancel();
  if (state->stopped || (stop && stop->is_cancelled())) {
    co_return fail(Error{"stopped", nullptr}.wrap("failed to connect to Agent service"));
  }
  if (state->timed_out) {
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    co_return fail(Error{"timed out after " + std::to_string(seconds) + " s", nullptr}
                       .wrap("failed to connect to Agent service"));
  }
  if (!result) co_return fail(result.error().wrap("failed to connect to Agent service"));
  co_return std::make_unique<WsConnection>(std::move(state->impl));
}

}  // namespace quarrin
