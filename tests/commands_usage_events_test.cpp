// Usage events against a loopback service: the exact body, the opt-out, the installation id, and failures that
// never reach the page.
#include <gtest/gtest.h>

#include <mutex>
#include <regex>

#include "base/json.hpp"
#include "commands/usage_events.hpp"
#include "support/command_harness.hpp"
#include "support/loopback_server.hpp"

namespace brisquel {
namespace {

// Records what the service receives. The handler runs on the server's side while the test reads,
// hence the mutex, and it is registered before start so that no request can come in without a
// route.
struct Service {
  test::LoopbackServer server;
  std::mutex mutex;
  std::vector<std::string> bodies;
  std::vector<std::string> content_types;
  // What the handler answers; a test changes it before its call to play a failing service.
  int status = 204;

  Service() {
    server.server.Post("/events/ingest", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard g(mutex);
      bodies.push_back(req.body);
      content_types.push_back(req.get_header_value("Content-Type"));
      res.status = status;
    });
    server.start();
  }
  size_t count() {
    std::lock_guard g(mutex);
    return bodies.size();
  }
};

// Reads the id through load_settings and gives nullopt while the stored value is null, so a test
// can tell "no id yet" from an id.
std::optional<std::string> stored_install_id(test::CommandHarness& h) {
  auto settings = *json::parse(*h.call("load_settings"));
  if (settings["installId"].is_null()) return std::nullopt;
  return settings["installId"].get<std::string>();
}

TEST(UsageEvents, ExactBodyAndOneInstallId) {
  Service service;
  test::CommandHarness h;
  // The second value is the scheme allowed for the address; the loopback service speaks plain
  // http.
  h.app->usage = {service.server.base_url(), "http"};
  const char* one = R"({"events": [{"type": "photo_exported", "occurred_at": 1700000000000}]})";
  ASSERT_EQ(h.call("events_ingest", one), "null");
  // The events are out of alphabetical and time order, one with a negative time and nested
  // properties, to show that they are passed on as given.
  ASSERT_EQ(h.call("events_ingest", R"({"events": [{"type": "b", "occurred_at": -1, "properties": {"n": [1, "x"]}},
                                                   {"type": "a", "occurred_at": 2, "properties": null}]})"),
            "null");
  // Both requests have arrived by the time the calls return, so no waiting is needed.
  ASSERT_EQ(service.count(), 2u);
  auto id = stored_install_id(h);
  ASSERT_TRUE(id.has_value());
  // The form of a random UUID: version digit 4, then a variant digit from 8 to b.
  EXPECT_TRUE(std::regex_match(*id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  // Compared as text, so key order and spacing count. The event came without properties and is
  // sent with null.
  EXPECT_EQ(service.bodies[0], R"({"install_id":")" + *id +
                                   R"(","events":[{"type":"photo_exported","occurred_at":1700000000000,)"
                                   R"("properties":null}],"os":"linux","gpu_kind":"unknown","app_version":"9.8.7"})");
  // The same id as in the first body: it is made once and then reused.
  EXPECT_EQ(service.bodies[1], R"({"install_id":")" + *id +
                                   R"(","events":[{"type":"b","occurred_at":-1,"properties":{"n":[1,"x"]}},)"
                                   R"({"type":"a","occurred_at":2,"properties":null}],"os":"linux",)"
                                   R"("gpu_kind":"unknown","app_version":"9.8.7"})");
  EXPECT_EQ(service.content_types[0], "application/json");
}

TEST(UsageEvents, NothingSentWhenOptedOutEmptyOrUnconfigured) {
  Service service;
  {
    // Every block has a harness of its own, so no id carries over, while the one service counts
    // for them all. Opting out also keeps an id from being made.
    test::CommandHarness h;
    h.app->usage = {service.server.base_url(), "http"};
    ASSERT_EQ(h.call("save_settings", R"({"settings": {"telemetryOptOut": true}})"), "null");
    EXPECT_EQ(h.call("events_ingest", R"({"events": [{"type": "a", "occurred_at": 1}]})"), "null");
    EXPECT_FALSE(stored_install_id(h).has_value());
  }
  {
    // An empty list sends nothing but keeps an id from now on.
    test::CommandHarness h;
    h.app->usage = {service.server.base_url(), "http"};
    EXPECT_EQ(h.call("events_ingest", R"({"events": []})"), "null");
    auto id = stored_install_id(h);
    ASSERT_TRUE(id.has_value());
    // Asking again returns the stored id instead of making another.
    EXPECT_EQ(commands::get_or_create_install_id(*h.app), *id);
  }
  {
    // No service configured (the default build): the id is kept, nothing goes out.
    test::CommandHarness h;
    EXPECT_EQ(h.call("events_ingest", R"({"events": [{"type": "a", "occurred_at": 1}]})"), "null");
    EXPECT_TRUE(stored_install_id(h).has_value());
  }
  {
    // Only https is allowed for the real service: a plain http address is never contacted.
    test::CommandHarness h;
    // The list is not empty and the user has not opted out, so the scheme alone stops the request.
    h.app->usage = {service.server.base_url(), "https"};
    EXPECT_EQ(h.call("events_ingest", R"({"events": [{"type": "a", "occurred_at": 1}]})"), "null");
  }
  EXPECT_EQ(service.count(), 0u);
}

TEST(UsageEvents, ServiceFailuresStillResolveNull) {
  Service service;
  service.status = 404;
  test::CommandHarness h;
  h.app->usage = {service.server.base_url(), "http"};
  EXPECT_EQ(h.call("events_ingest", R"({"events": [{"type": "a", "occurred_at": 1}]})"), "null");
  // One request, so a failed answer is not tried again within the call.
  EXPECT_EQ(service.count(), 1u);
  // The address is taken while the server runs; after stop nothing listens there, which gives a
  // connection failure instead of an error status.
  std::string unreachable = service.server.base_url();
  service.server.stop();
  h.app->usage = {unreachable, "http"};
  EXPECT_EQ(h.call("events_ingest", R"({"events": [{"type": "a", "occurred_at": 1}]})"), "null");
}

}  // namespace
}  // namespace brisquel
