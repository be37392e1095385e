#pragma once
// The parts of the MCP server's session loop (`serve` in mcp_serve.cpp): framing of messages as lines
// (mcp_framing.cpp), the checks a message passes before it is handled (mcp_messages.cpp) and the bookkeeping of the
// requests being answered (mcp_in_flight.cpp).
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "headless/mcp.hpp"

namespace brisquel::headless::mcp::detail {

// ---- Framing ------------------------------------------------------------------------------------------------

// Writes whole messages, one per line, never interleaved.
struct Output {
  int fd;
  std::mutex mutex;
  // False once a write failed: the client is gone.
  bool send(const json::Value& message);
};

// Reads lines from `fd` until its end and hands each to `on_line` (without its newline; a last line without one
// too). A line longer than `max_line_bytes` is reported once through `on_oversized` and dropped up to its newline.
void read_lines(int fd, size_t max_line_bytes, const std::function<void(std::string_view line)>& on_line,
                const std::function<void()>& on_oversized);

// ---- Message checks -----------------------------------------------------------------------------------------

json::Value error_response(const json::Value& id, int code, std::string_view message);

// What one received message is.
struct CheckedMessage {
  enum class Kind {
    Response,      // a response to us: none expected, nothing to do
    Invalid,       // answered with `error`
    Notification,  // no id
    Request,
  };
  Kind kind = Kind::Invalid;
  json::Value error;  // the error response of an invalid message
  json::Value id;     // a request's id
  std::string method;
  json::Value params;  // an object when the message had none
};
CheckedMessage check_message(const json::Value& m);

// "_meta"."progressToken" of a request's params when it is a string or an integer.
std::optional<json::Value> progress_token(const json::Value& params);

// ---- Requests in flight -------------------------------------------------------------------------------------

// Requests being answered, with their cancellation signals by the id's JSON text.
struct InFlight {
  std::mutex mutex;
  std::condition_variable done;
  std::map<std::string, std::shared_ptr<std::atomic<bool>>> cancels;
  int running = 0;  // tool calls on threads of their own

  void cancel_all();
  // Registers a request's cancellation signal under its id.
  void track(const json::Value& id, std::shared_ptr<std::atomic<bool>> cancelled);
  // A client's cancellation of the request with this id (its JSON value); unknown ids are ignored.
  void cancel(const json::Value& request_id);
  // Forgets the request; true when it was cancelled.
  bool finish(const json::Value& id);
  void call_started();
  void call_finished();
  // Waits until no tool call runs any more.
  void wait_idle();
};

// Where the answer to one request goes: straight out, or into the array answering its batch.
using Deliver = std::function<void(std::optional<json::Value> response)>;

// Collects the answers of one batch and sends them as one array once every element is done.
struct BatchAnswers {
  std::mutex mutex;
  size_t pending = 0;
  json::Value responses = json::Value::array();
  std::function<void(const json::Value&)> send;

  void add(std::optional<json::Value> response);
};

// Delivers the answer to the request `id` unless it was cancelled (a cancelled request gets no response).
void respond(InFlight& in_flight, const json::Value& id, std::expected<json::Value, RpcError> answer,
             const Deliver& deliver);

}  // namespace brisquel::headless::mcp::detail
