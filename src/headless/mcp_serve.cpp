// The MCP server's session: messages read as lines, checked, answered in order or on threads of their own (tool
// calls), batches answered as one array, cancellations honoured.
#include <thread>

#include <fmt/format.h>

#include "headless/mcp_session.hpp"

namespace brisquel::headless::mcp {

using namespace detail;

// Reads lines on the calling thread and passes each parsed message to handle_message with a
// callback that writes the answer out or gathers it into a batch. Tool calls get detached threads,
// so their answers may come out of order and cancellations can be read meanwhile; other requests
// are answered before the next message is handled. Each path through handle_message must deliver
// exactly once, or a batch would never complete. The threads hold server by reference, which the
// final wait keeps valid.
void serve(McpServer& server, int in_fd, int out_fd, const ServeOptions& options) {
  auto out = std::make_shared<Output>();
  out->fd = out_fd;
  auto in_flight = std::make_shared<InFlight>();
  // A client that stopped reading wants no more answers: running calls stop their children.
  auto send = [out, in_flight](const json::Value& message) {
    // Tool threads come here too. cancel_all takes the InFlight mutex, so nothing may send while
    // holding it; finish has released it before respond delivers.
    if (!out->send(message)) in_flight->cancel_all();
  };
  // Touched only by the reading thread, so it needs no lock.
  std::optional<std::string> protocol_version;  // once `initialize` was answered

  auto handle_message = [&](const json::Value& m, const Deliver& deliver, bool in_batch) {
    CheckedMessage checked = check_message(m);
    switch (checked.kind) {
      case CheckedMessage::Kind::Response:
        return deliver(std::nullopt);
      case CheckedMessage::Kind::Invalid:
        return deliver(std::move(checked.error));
      case CheckedMessage::Kind::Notification:
        if (checked.method == "notifications/cancelled" && checked.params.is_object() &&
            checked.params.contains("requestId")) {
          in_flight->cancel(checked.params["requestId"]);
        }
        return deliver(std::nullopt);
      case CheckedMessage::Kind::Request:
        break;
    }
    const std::string& method = checked.method;
    const json::Value& params = checked.params;
    if (in_batch && method == "initialize") {
      return deliver(error_response(checked.id, -32600, "initialize must not be part of a batch"));
    }
    RequestContext ctx;
    ctx.id = checked.id;
    ctx.send = send;
    ctx.progress_token = progress_token(params);
    // Registered before the work starts, so a cancellation on a later line finds the flag that ctx
    // shares with the tool.
    in_flight->track(ctx.id, ctx.cancelled);
    if (method != "tools/call") {
      auto answer = handle_mcp_request(server, method, params, ctx);
      if (method == "initialize" && answer) protocol_version = (*answer)["protocolVersion"].get<std::string>();
      return respond(*in_flight, ctx.id, std::move(answer), deliver);
    }
    // Counted before the thread exists; if the thread counted itself, input ending at once could
    // let wait_idle see zero and return early.
    in_flight->call_started();
    std::thread([&server, deliver, in_flight, method, params, ctx]() mutable {
      std::expected<json::Value, RpcError> answer;
      // An exception leaving a thread would end the whole process, so it becomes the answer to
      // this one request.
      try {
        answer = handle_mcp_request(server, method, params, ctx);
      } catch (const std::exception& e) {
        answer = std::unexpected(RpcError{-32603, e.what()});
      }
      respond(*in_flight, ctx.id, std::move(answer), deliver);
      // Comes after respond, so that once wait_idle returns the answer has been handed on.
      in_flight->call_finished();
    }).detach();
  };

  const Deliver straight_out = [send](std::optional<json::Value> response) {
    if (response) send(*response);
  };

  auto handle_line = [&](std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.find_first_not_of(" \t") == std::string_view::npos) return;
    auto message = json::parse(line);
    if (!message) return send(error_response(nullptr, -32700, "Parse error"));
    if (!message->is_array()) return handle_message(*message, straight_out, false);
    if (message->empty()) return send(error_response(nullptr, -32600, "Invalid Request"));
    // Until initialize has succeeded there is no revision, so batches are refused and the error
    // names "(none)".
    if (!protocol_version || !batches_allowed(*protocol_version)) {
      return send(error_response(nullptr, -32600,
                                 fmt::format("Batch requests are not supported by protocol revision {}",
                                             protocol_version.value_or("(none)"))));
    }
    auto batch = std::make_shared<BatchAnswers>();
    // Set to the full size before any element runs; counting up along the way would let a quick
    // first answer reach zero and send the array too soon.
    batch->pending = message->size();
    batch->send = send;
    const Deliver into_batch = [batch](std::optional<json::Value> response) { batch->add(std::move(response)); };
    for (const auto& element : *message) handle_message(element, into_batch, true);
  };

  auto oversized = [&] {
    send(error_response(nullptr, -32600,
                        fmt::format("Request too large: a message may hold at most {} bytes", options.max_line_bytes)));
  };

  read_lines(in_fd, options.max_line_bytes, handle_line, oversized);

  // Closed input: the calls still running finish and write their answers first.
  in_flight->wait_idle();
}

}  // namespace brisquel::headless::mcp
