#include "support/loopback_server.hpp"

#include <stdexcept>

namespace brisquel::test {

LoopbackServer::~LoopbackServer() { stop(); }

void LoopbackServer::start() {
  port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) throw std::runtime_error("could not bind a loopback port");
  thread = std::thread([this] { server.listen_after_bind(); });
  // The socket already listens; wait until the accept loop runs so that stop() can end it.
  while (!server.is_running()) std::this_thread::yield();
}

void LoopbackServer::stop() {
  if (!thread.joinable()) return;
  server.stop();
  thread.join();
}

std::string LoopbackServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port); }

}  // namespace brisquel::test
