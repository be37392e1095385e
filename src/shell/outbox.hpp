#pragma once
// Replies and events on their way to the page: one FIFO queue that any thread may push to and the UI thread drains,
// so an event emitted before a reply reaches the page before it.
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace brisquel::shell {

struct Outbox {
  // `wake` is called (from the pushing thread) when the queue goes from empty to non-empty and no drain is
  // pending. Safe to change while other threads push.
  void set_wake(std::function<void()> wake);

  void emit(std::string_view event, std::string_view payload_json);
  // `page` is the id of the page load that made the call, returned with the reply.
  void reply(std::uint64_t id, std::string_view page, const std::expected<std::string, std::string>& result);

  // Takes everything queued as the text of one JavaScript array of deliveries:
  //   {"t":"e","n":event,"p":payload} and {"t":"r","page":id,"id":n,"ok":true,"v":value} /
  //   {"t":"r","page":id,"id":n,"ok":false,"e":text}.
  // Empty when nothing is queued. Clears the pending-wake flag.
  std::string take_batch();

  std::size_t pending() const;

 private:
  void push(std::string item);
  mutable std::mutex mutex_;
  std::deque<std::string> items_;
  bool wake_pending_ = false;
  std::function<void()> wake_;
};

// A payload or value that is not valid JSON text is delivered as null.
std::string_view json_or_null(std::string_view text);

}  // namespace brisquel::shell
