// Framing of MCP messages on standard input and output: one JSON message per line.
#include <unistd.h>

#include <cerrno>

#include "base/oserror.hpp"
#include "headless/mcp_session.hpp"

namespace brisquel::headless::mcp::detail {

bool Output::send(const json::Value& message) {
  std::string line = json::to_compact(message);
  line.push_back('\n');
  std::lock_guard g(mutex);
  return write_all(fd, line).has_value();
}

void read_lines(int fd, size_t max_line_bytes, const std::function<void(std::string_view line)>& on_line,
                const std::function<void()>& on_oversized) {
  // `scanned` is where the newline search resumes, so a long line is searched once, not once per read.
  std::string pending;
  size_t scanned = 0;
  bool skipping = false;  // the rest of an oversized line is dropped up to its newline
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', scanned)) != std::string::npos; start = scanned = nl + 1) {
      if (skipping) {
        skipping = false;
      } else if (nl - start > max_line_bytes) {
        on_oversized();
      } else {
        on_line(std::string_view(pending).substr(start, nl - start));
      }
    }
    pending.erase(0, start);
    scanned = pending.size();
    if (!skipping && pending.size() > max_line_bytes) {
      on_oversized();
      skipping = true;
    }
    if (skipping) {
      pending.clear();
      scanned = 0;
    }
  }
  if (!pending.empty()) on_line(pending);
}

}  // namespace brisquel::headless::mcp::detail
