#pragma once
// An HTTP server on 127.0.0.1 at a free port, running on its own thread while the value lives.
#include <httplib.h>

#include <string>
#include <thread>

namespace brisquel::test {

struct LoopbackServer {
  httplib::Server server;
  int port = 0;
  std::thread thread;

  // Register routes on `server` first, then call start().
  LoopbackServer() = default;
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  void start();
  void stop();
  // "http://127.0.0.1:<port>"
  std::string base_url() const;
};

}  // namespace brisquel::test
