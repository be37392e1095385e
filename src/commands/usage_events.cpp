/*
 * Uploads usage events as one JSON POST and keeps the outcome from the page. events_ingest checks
 * the opt-out, fetches the installation id, fills a batch and passes its serialized form to
 * post_batch, which makes a single blocking libcurl request without a retry. The handler replies
 * "null" whether or not anything was sent.
 */
#include "commands/usage_events.hpp"

#include <curl/curl.h>

#include <fmt/format.h>

#include "base/logging.hpp"
#include "base/uuid.hpp"
#include "commands/desktop_commands.hpp"
#include "gpu/download.hpp"

namespace brisquel::commands {

std::string serialize_telemetry_batch(const TelemetryBatch& batch) {
  std::string out;
  json::Writer w(out);
  // The array stays open across the loop, which writes the events into it; it must be closed
  // before the remaining members are added.
  w.begin_object().member("install_id", batch.install_id).key("events").begin_array();
  for (const auto& e : batch.events) serialize_telemetry_event(w, e);
  w.end_array()
      .member("os", batch.os)
      .member("gpu_kind", batch.gpu_kind)
      .member("app_version", batch.app_version)
      .end_object();
  return out;
}

std::string get_or_create_install_id(const AppHandle& app) {
  AppSettings stored = load_settings_for(app);
  if (stored.installId) return *stored.installId;
  // A fresh record with just the id is saved, not the loaded one, so the other settings are not
  // written back from an earlier read.
  AppSettings record;
  record.installId = uuid::random_v4();
  (void)save_settings_for(app, record);
  return *record.installId;
}

namespace {

// Without a write callback libcurl would print the response to standard output. Returning less
// than the full size would make the transfer fail.
size_t discard_body(char*, size_t size, size_t count, void*) { return size * count; }

void post_batch(const UsageEndpoint& endpoint, const std::string& body) {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    logging::trace(kTarget, "events ingest failed: {}", "could not create the HTTP client");
    return;
  }
  std::string url = endpoint.base_url + "/events/ingest";
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, endpoint.allowed_schemes.c_str());
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, endpoint.allowed_schemes.c_str());
  // Keeps libcurl from using signals for timeouts, which is unsuitable in a program with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 15000L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // libcurl keeps this pointer and does not copy the data, so body must live until the transfer
  // ends.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard_body);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  CURLcode rc = curl_easy_perform(curl);
  if (rc != CURLE_OK) {
    // errbuf starts out empty and stays so when libcurl has no details; the general text for the
    // code is used then.
    logging::trace(kTarget, "events ingest failed: {}", errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc));
  } else {
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // Redirects are not followed, libcurl's default, so a 302 also ends up here.
    if (status < 200 || status > 299)
      logging::trace(kTarget, "events ingest non-2xx: {}", download::status_text(status));
  }
  // The list is not copied by libcurl either, so it is freed only after the transfer.
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
}

}  // namespace

void events_ingest(const AppHandle& app, const std::vector<TelemetryEvent>& events) {
  AppSettings stored = load_settings_for(app);
  if (stored.telemetryOptOut.value_or(false)) return;
  TelemetryBatch batch;
  // Comes after the opt-out check but before the two checks below: an opted-out user gets no id
  // here, while a call with an empty list still creates and stores one.
  batch.install_id = get_or_create_install_id(app);
  if (events.empty()) return;
  // Builds without a usage-event service send nothing.
  if (app.usage.base_url.empty()) return;
  batch.events = events;
  batch.app_version = app.version;
  post_batch(app.usage, serialize_telemetry_batch(batch));
}

Bound events_ingest_handler(const Args& a, const std::shared_ptr<AppHandle>& app) {
  BRISQUEL_ARG(events, a.required("events", read_events));
  return Work{.run = [app, events = std::move(events)]() -> Outcome {
    events_ingest(*app, events);
    return "null";
  }};
}

}  // namespace brisquel::commands
