/*
 * Events and replies are turned into finished JSON text before they are queued, so a drain only
 * has to join strings. Both go through one push, which fires the wake once per batch, and taking
 * the batch empties the queue and rearms the wake. One mutex guards the queue, the flag and the
 * callback.
 */
#include "outbox.hpp"

#include <fmt/format.h>

#include "base/json.hpp"

namespace brisquel::shell {

namespace {

std::string json_text(std::string_view s) {
  std::string out;
  json::append_quoted(out, s);
  return out;
}

// Cheap shape check: a value from the command layer is already JSON; an empty text is not.
bool looks_like_json(std::string_view t) {
  while (!t.empty() && (t.front() == ' ' || t.front() == '\n' || t.front() == '\t' || t.front() == '\r'))
    t.remove_prefix(1);
  return !t.empty();
}

}  // namespace

std::string_view json_or_null(std::string_view text) { return looks_like_json(text) ? text : "null"; }

void Outbox::set_wake(std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  wake_ = std::move(wake);
}

void Outbox::push(std::string item) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(item));
    if (!wake_pending_) {
      wake_pending_ = true;
      // Copied under the lock but called after it is released, so a wake that calls back into the
      // outbox cannot deadlock.
      wake = wake_;
    }
  }
  if (wake) wake();
}

// The name is quoted and the payload spliced in as it stands: "drag-leave" with null gives
// {"t":"e","n":"drag-leave","p":null}.
void Outbox::emit(std::string_view event, std::string_view payload_json) {
  push(fmt::format(R"({{"t":"e","n":{},"p":{}}})", json_text(event), json_or_null(payload_json)));
}

void Outbox::reply(std::uint64_t id, std::string_view page, const std::expected<std::string, std::string>& result) {
  if (result)
    push(fmt::format(R"({{"t":"r","page":{},"id":{},"ok":true,"v":{}}})", json_text(page), id, json_or_null(*result)));
  else
    push(fmt::format(R"({{"t":"r","page":{},"id":{},"ok":false,"e":{}}})", json_text(page), id,
                     json_text(result.error())));
}

std::string Outbox::take_batch() {
  std::deque<std::string> items;
  {
    std::lock_guard lock(mutex_);
    items.swap(items_);
    // Cleared in the same locked step as the swap, so a later push wakes again.
    wake_pending_ = false;
  }
  if (items.empty()) return {};
  std::size_t size = 2;
  for (const auto& i : items) size += i.size() + 1;
  std::string out;
  out.reserve(size);
  out += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    out += items[i];
  }
  out += ']';
  return out;
}

std::size_t Outbox::pending() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

}  // namespace brisquel::shell
