// The WebSocket client of a task's session: connect (plain or TLS) with extra request headers,
// reading ahead in order (a bounded queue of received messages that survives any wait around
// it), and text sends.
// The Beast code lives in ws_client.cpp; this header shows only plain types and awaitables.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/async.hpp"
#include "base/error.hpp"

namespace quarrin {

// Where and how to open one WebSocket connection.
struct WsRequest {
  bool tls = false;
  std::string host;    // without the brackets of an IPv6 literal
  std::uint16_t port = 0;
  std::string target;  // path and query, "/..." 
  std::vector<std::pair<std::string, std::string>> headers;
};

// Sets (or replaces) a request header; refuses a value with control bytes with
// "failed to parse header value".
Result<void> set_request_header(WsRequest& request, std::string name, std::string value);

// One item of the receiving side.
struct WsFrame {
  enum class Kind { Text, Binary, End, Error };
  Kind kind = Kind::End;
  std::string data;  // the message for Text and Binary, the description for Error
};

class WsConnection {
 public:
  struct Impl;
  explicit WsConnection(std::shared_ptr<Impl> impl);
  ~WsConnection();
  WsConnection(const WsConnection&) = delete;
  WsConnection& operator=(const WsConnection&) = delete;

  // Receiving side. Once started, reading goes on in the background while there is room; the
  // items are kept in order until taken. The message last taken takes room too until the next
  // call of either, so that a long message is not handled beside the next one read ahead. After End or Error every further item is End or Error
  // again. A close frame or a protocol error of the service is answered with a close frame, and
  // the service then has a few seconds to close the connection before the socket is closed; the
  // item is End (a close frame) or the error either way. Any thread may call these.
  void start_read();
  std::optional<WsFrame> take_frame();
  // Runs `waker` once (on any thread) when an item is ready; at once when one is ready already.
  void set_frame_waker(std::function<void()> waker);
  void clear_frame_waker();

  // Sending side: one text frame at a time, complete when written and flushed, within `limit`.
  // When the limit passes first, the connection is closed and the send fails with
  // "timed out sending to Agent service". A cancelled `stop` (when given) leaves the send at most
  // `after_stop` more, counted from the stop or, when the stop came first, from now; a send that
  // does not finish then is abandoned: the connection is closed and the result is
  // `SendEnd::stopped`. When the receiving side has taken the end of the stream (a close frame or
  // a protocol error: the connection is closing), the message is not sent and the result is
  // `SendEnd::ended` once that end is ready to be taken. A send while the connection is closed
  // fails at once.
  enum class SendEnd { sent, stopped, ended };
  boost::asio::awaitable<Result<SendEnd>> send_text(std::string text, std::chrono::milliseconds limit,
                                                    CancellationToken* stop = nullptr,
                                                    std::chrono::milliseconds after_stop = {});

 private:
  std::shared_ptr<Impl> impl_;
};

// Resolves, connects, runs TLS for "wss" (server certificate and host name verified against the
// system's roots of system_trust_roots, as for the REST requests; SNI sent) and the upgrade, all within `limit`; a cancelled `stop` (when given)
// abandons the attempt at once. The connect runs on the calling coroutine's executor, which must
// be a strand (or a one-thread context) of an io_context; afterwards the connection's operations
// run on a strand of their own of the same io_context. Failure: "failed to connect to Agent
// service" over the cause.
boost::asio::awaitable<Result<std::unique_ptr<WsConnection>>> ws_connect(
    WsRequest request, std::chrono::milliseconds limit, CancellationToken* stop = nullptr);

}  // namespace quarrin
