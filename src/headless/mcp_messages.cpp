// The checks a received JSON-RPC message passes before the server handles it.
#include "headless/mcp_session.hpp"

namespace brisquel::headless::mcp {

namespace detail {

namespace {

// Sorts a parsed message into response, invalid, notification or request, and builds the error
// replies. check_message judges the outer shape alone and leaves unknown methods and unfitting
// params to later steps. Ids and progress tokens count only as strings or integers, so 1.5 or null
// is not taken.
bool valid_id(const json::Value& id) { return id.is_string() || id.is_number_integer(); }

}  // namespace

json::Value error_response(const json::Value& id, int code, std::string_view message) {
  return json::Value{{"jsonrpc", "2.0"}, {"id", id}, {"error", json::Value{{"code", code}, {"message", message}}}};
}

CheckedMessage check_message(const json::Value& m) {
  using Kind = CheckedMessage::Kind;
  CheckedMessage out;
  // Tested first, because a response has no method and would otherwise be taken as invalid and
  // answered with an error.
  if (m.is_object() && !m.contains("method") && (m.contains("result") || m.contains("error"))) {
    out.kind = Kind::Response;
    return out;
  }
  const bool has_id = m.is_object() && m.contains("id");
  // An invalid message with a usable id, such as 7 beside a wrong jsonrpc, gets its error under 7;
  // otherwise the error carries null.
  const json::Value id = has_id && valid_id(m["id"]) ? m["id"] : json::Value(nullptr);
  if (!m.is_object() || !m.contains("jsonrpc") || m["jsonrpc"] != "2.0" || !m.contains("method") ||
      !m["method"].is_string() || (has_id && !valid_id(m["id"]))) {
    out.kind = Kind::Invalid;
    out.error = error_response(id, -32600, "Invalid Request");
    return out;
  }
  out.kind = has_id ? Kind::Request : Kind::Notification;
  out.id = id;
  out.method = m["method"].get<std::string>();
  // params can be of any JSON type here, so its readers test is_object first.
  out.params = m.contains("params") ? m["params"] : json::Value::object();
  return out;
}

std::optional<json::Value> progress_token(const json::Value& params) {
  if (params.is_object() && params.contains("_meta") && params["_meta"].is_object() &&
      params["_meta"].contains("progressToken")) {
    const json::Value& token = params["_meta"]["progressToken"];
    if (token.is_string() || token.is_number_integer()) return token;
  }
  return std::nullopt;
}

}  // namespace detail

bool batches_allowed(std::string_view protocol_version) {
  // JSON-RPC batches came with 2025-03-26 (2024-11-05 takes JSON-RPC as it is) and were dropped by 2025-06-18.
  return protocol_version == "2024-11-05" || protocol_version == "2025-03-26";
}

}  // namespace brisquel::headless::mcp
