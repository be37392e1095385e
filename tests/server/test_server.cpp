// Loopback transport for browser tests: serves the built page and carries page calls to the real command layer,
// replies and events coming back on one event stream in the order they were produced.
//
//   brisquel-test-server [--static DIR]
//
// Prints "http://127.0.0.1:PORT/?token=TOKEN" once listening. Only requests addressed to that exact host are
// served; calls and the stream need the token.
#include <httplib.h>
#include <openssl/rand.h>
#include <signal.h>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/logging.hpp"
#include "commands/dispatch.hpp"

namespace {

using brisquel::json::Value;

std::string random_token() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    std::fprintf(stderr, "brisquel-test-server: no random source\n");
    std::exit(1);
  }
  std::string hex;
  for (unsigned char b : bytes) hex += fmt::format("{:02x}", b);
  return hex;
}

// Every message for the page, in order, until a stream takes it: a reply sent before the page connected is not
// lost, and a reconnecting page does not see old replies again. The page keeps one stream open: a new stream
// (a reloaded page) retires the older one, which would otherwise take messages into a closed connection.
struct Outbox {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::string> messages;
  bool closing = false;
  uint64_t newest_stream = 0;

  void push(std::string message) {
    {
      std::lock_guard g(mutex);
      messages.push_back(std::move(message));
    }
    changed.notify_all();
  }
};

std::string event_message(std::string_view name, std::string_view payload) {
  std::string out = R"({"type":"event","event":)";
  brisquel::json::append_quoted(out, name);
  out += R"(,"payload":)";
  out += payload.empty() ? std::string_view("null") : payload;
  out += '}';
  return out;
}

std::string reply_message(int64_t id, const std::expected<std::string, std::string>& outcome) {
  std::string out = fmt::format(R"({{"type":"reply","id":{},"ok":{})", id, outcome ? "true" : "false");
  if (outcome) {
    out += R"(,"value":)";
    out += outcome->empty() ? std::string("null") : *outcome;
  } else {
    out += R"(,"error":)";
    brisquel::json::append_quoted(out, outcome.error());
  }
  out += '}';
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> static_dir;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--static" && i + 1 < argc) {
      static_dir = argv[++i];
    } else {
      std::fprintf(stderr, "usage: brisquel-test-server [--static DIR]\n");
      return 2;
    }
  }
  brisquel::logging::init("warn");
  signal(SIGPIPE, SIG_IGN);
  // SIGINT and SIGTERM are taken by one waiting thread that stops the server.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto outbox = std::make_shared<Outbox>();
  auto app = brisquel::commands::make_app_handle(
      [outbox](std::string_view name, std::string_view payload) { outbox->push(event_message(name, payload)); });

  const std::string token = random_token();
  httplib::Server server;
  if (static_dir && !server.set_mount_point("/", *static_dir)) {
    std::fprintf(stderr, "brisquel-test-server: %s is not a folder\n", static_dir->c_str());
    return 2;
  }
  int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    std::fprintf(stderr, "brisquel-test-server: cannot listen on 127.0.0.1\n");
    return 1;
  }
  const std::string host = fmt::format("127.0.0.1:{}", port);

  server.set_pre_routing_handler([host](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("Host") != host) {
      res.status = 403;
      res.set_content("forbidden host", "text/plain");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  server.Post("/invoke", [&](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("X-Brisquel-Token") != token) {
      res.status = 403;
      return;
    }
    auto body = brisquel::json::parse(req.body);
    if (!body || !body->is_object() || !body->contains("id") || !(*body)["id"].is_number_integer() ||
        !body->contains("cmd") || !(*body)["cmd"].is_string()) {
      res.status = 400;
      res.set_content(R"(expected {"id": <integer>, "cmd": "<name>", "args": {...}})", "text/plain");
      return;
    }
    const int64_t id = (*body)["id"].get<int64_t>();
    const std::string cmd = (*body)["cmd"].get<std::string>();
    const std::string args = body->contains("args") ? brisquel::json::to_compact((*body)["args"]) : "{}";
    res.status = 202;
    bool handled = brisquel::commands::invoke_handler(
        cmd, args, app,
        [outbox, id](std::expected<std::string, std::string> outcome) { outbox->push(reply_message(id, outcome)); });
    if (!handled) outbox->push(reply_message(id, std::unexpected(brisquel::commands::command_not_found(cmd))));
  });

  server.Get("/stream", [&](const httplib::Request& req, httplib::Response& res) {
    if (req.get_param_value("token") != token) {
      res.status = 403;
      return;
    }
    res.set_header("Cache-Control", "no-store");
    uint64_t stream = 0;
    {
      std::lock_guard g(outbox->mutex);
      stream = ++outbox->newest_stream;
    }
    outbox->changed.notify_all();
    res.set_chunked_content_provider("text/event-stream", [outbox, stream](size_t, httplib::DataSink& sink) {
      std::vector<std::string> batch;
      {
        std::unique_lock g(outbox->mutex);
        const auto retired = [&] { return outbox->closing || outbox->newest_stream != stream; };
        outbox->changed.wait_for(g, std::chrono::seconds(10), [&] { return retired() || !outbox->messages.empty(); });
        if (retired()) return false;
        batch.assign(std::make_move_iterator(outbox->messages.begin()),
                     std::make_move_iterator(outbox->messages.end()));
        outbox->messages.clear();
      }
      if (batch.empty()) return sink.write(": keep-alive\n\n", 14);  // finds closed connections
      for (const auto& m : batch) {
        std::string frame = "data: " + m + "\n\n";
        if (!sink.write(frame.data(), frame.size())) return false;
      }
      return true;
    });
  });

  std::thread stopper([&] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    {
      std::lock_guard g(outbox->mutex);
      outbox->closing = true;
    }
    outbox->changed.notify_all();
    server.stop();
  });
  stopper.detach();

  std::cout << "http://" << host << "/?token=" << token << std::endl;
  server.listen_after_bind();
  return 0;
}
