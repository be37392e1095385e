#pragma once
// Anonymous usage events: forwarded to the usage-event service chosen at build time, unless the user opted
// out. Nothing is ever reported back to the page.
#include <string>
#include <vector>

#include "base/records.hpp"
#include "commands/app_handle.hpp"

namespace brisquel::commands {

// Body of one upload, written compactly: install_id, events, os, gpu_kind, app_version.
struct TelemetryBatch {
  std::string install_id;
  std::vector<TelemetryEvent> events;
  std::string os = "linux";
  std::string gpu_kind = "unknown";
  std::string app_version;
};
std::string serialize_telemetry_batch(const TelemetryBatch& batch);

// The stored installation id, or a new one saved for next time (a failed save still returns the new id).
std::string get_or_create_install_id(const AppHandle& app);

// Sends the events unless opted out, the list is empty or no service is configured; failures are logged at
// trace level only.
void events_ingest(const AppHandle& app, const std::vector<TelemetryEvent>& events);

}  // namespace brisquel::commands
