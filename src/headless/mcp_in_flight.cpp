// Bookkeeping of the requests being answered: cancellation signals, tool calls running on their own threads, and
// the answers of a batch gathered into one array.
#include "headless/mcp_session.hpp"

namespace brisquel::headless::mcp::detail {

// Each tracked request has a shared stop flag, keyed by its id as compact JSON, so 1 and "1" stay
// different requests. track stores the flag, cancel raises it, and respond takes it out through
// finish before delivering the answer. A separate count of running calls lets wait_idle block
// until the last one has ended.
void InFlight::cancel_all() {
  std::lock_guard g(mutex);
  for (auto& [id, flag] : cancels) flag->store(true);
}

void InFlight::track(const json::Value& id, std::shared_ptr<std::atomic<bool>> cancelled) {
  std::lock_guard g(mutex);
  cancels[json::to_compact(id)] = std::move(cancelled);
}

void InFlight::cancel(const json::Value& request_id) {
  std::lock_guard g(mutex);
  if (auto it = cancels.find(json::to_compact(request_id)); it != cancels.end()) it->second->store(true);
}

// Reads and removes the flag under one lock, so a later cancel for this id finds nothing and has
// no effect.
bool InFlight::finish(const json::Value& id) {
  const std::string key = json::to_compact(id);
  std::lock_guard g(mutex);
  auto it = cancels.find(key);
  if (it == cancels.end()) return false;
  const bool cancelled = it->second->load();
  cancels.erase(it);
  return cancelled;
}

void InFlight::call_started() {
  std::lock_guard g(mutex);
  ++running;
}

void InFlight::call_finished() {
  std::lock_guard g(mutex);
  --running;
  done.notify_all();
}

void InFlight::wait_idle() {
  std::unique_lock g(mutex);
  done.wait(g, [&] { return running == 0; });
}

// Must be called once per batch element, even without an answer: with pending 3 and one
// notification it counts 2, 1, 0, then sends two responses in finishing order.
void BatchAnswers::add(std::optional<json::Value> response) {
  std::lock_guard g(mutex);
  if (response) responses.push_back(std::move(*response));
  if (--pending == 0 && !responses.empty()) send(responses);
}

void respond(InFlight& in_flight, const json::Value& id, std::expected<json::Value, RpcError> answer,
             const Deliver& deliver) {
  if (in_flight.finish(id)) return deliver(std::nullopt);  // a cancelled request gets no response
  if (answer) return deliver(json::Value{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(*answer)}});
  deliver(error_response(id, answer.error().code, answer.error().message));
}

}  // namespace brisquel::headless::mcp::detail
