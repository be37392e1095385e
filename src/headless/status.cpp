/*
 * Builds the preset listing and the readiness report, each as pretty JSON or aligned text, and
 * prints the form asked for. build_status_report gathers facts in dependency order: the settings
 * and the GPU probe feed the model choice, the chosen model feeds the default configuration, and
 * that configuration decides which faults count as problems. Gathering goes on after a fault,
 * except when the folders cannot be resolved, so one run can list several problems. Readiness and
 * the exit status both follow from the resulting problem list.
 */
#include "headless/status.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/settings.hpp"
#include "base/tasks/tasks.hpp"
#include "headless/cli.hpp"
#include "headless/config.hpp"
#include "headless/engine.hpp"
#include "imaging/crop.hpp"
#include "models/lighting_iat.hpp"
#include "models/residency.hpp"
#include "pipeline/mod.hpp"

namespace brisquel::headless {

namespace {

// Shared by the JSON and text listings, so both describe the entry in the same words.
constexpr std::string_view kImageSizeDescription = "keep the photo's own size (no crop)";

}  // namespace

// A preset without a description has no such key at all, unlike the status report, which writes
// null for its absent sections.
void serialize_preset_info(json::Writer& w, const PresetInfo& p) {
  w.begin_object();
  w.member("id", p.id).member("name", p.name).member("width", p.width).member("height", p.height);
  w.member("forces_jpeg", p.forces_jpeg).member("white_background", p.white_background);
  if (p.description) w.member("description", *p.description);
  w.end_object();
}

std::vector<PresetInfo> preset_infos() {
  std::vector<PresetInfo> list;
  for (const auto& row : crop::crop_presets()) {
    list.push_back(
        PresetInfo{row.id, row.name, row.width, row.height, row.jpeg_only, row.white_background, std::nullopt});
  }
  // Not a row of the crop table, so it is added by hand. Its width and height of 0 mean no fixed
  // size, not an empty picture.
  list.push_back(PresetInfo{"image-size", "Image Size", 0, 0, false, false, std::string(kImageSizeDescription)});
  return list;
}

// Any exception, also one thrown halfway through, gives an empty array, so a reader never receives
// a cut-off document.
std::string presets_json() {
  try {
    std::string out;
    json::Writer w(out, json::Style::Pretty, 2);
    w.begin_array();
    for (const PresetInfo& p : preset_infos()) serialize_preset_info(w, p);
    w.end_array();
    return out;
  } catch (...) {
    return "[]";
  }
}

// Walks the crop table itself instead of using preset_infos, so an entry outside that table has to
// be added in both functions.
std::string presets_text() {
  std::string out;
  auto line = [&](std::string_view id, std::string_view name, std::string_view size, std::string_view flags) {
    // The widths are minimums: a longer name is not cut but pushes the columns after it to the
    // right.
    out += fmt::format("{:<18} {:<22} {:<11} {}\n", id, name, size, flags);
  };
  for (const auto& row : crop::crop_presets()) {
    std::string flags;
    if (row.jpeg_only) flags = "jpeg-only";
    // The comma appears only after a first flag: a preset with both reads `jpeg-only,white-bg`,
    // one with the second alone `white-bg`.
    if (row.white_background) flags += flags.empty() ? "white-bg" : ",white-bg";
    line(row.id, row.name, fmt::format("{}x{}", row.width, row.height), flags);
  }
  line("image-size", "Image Size", "photo size", kImageSizeDescription);
  out +=
      "\n"
      "Rules: jpeg-only = switches the format to jpg. white-bg = the marketplace requires a white\n"
      "background: the report checks it (>= 95% white border) but does not force it, so pass --bg white.\n"
      "\n"
      "Use with: Brisquel batch <photos> --preset <id>\n"
      "--preset none exports without any preset crop (files end in _export); image-size keeps the\n"
      "photo's own size and names files _image-size.\n";
  return out;
}

int print_presets_text(bool json) {
  write_stdout(json ? presets_json() + "\n" : presets_text());
  return 0;
}

void serialize_model_info(json::Writer& w, const ModelInfo& m) {
  w.begin_object()
      .member("id", m.id)
      .member("downloaded", m.downloaded)
      .member("compatible", m.compatible)
      .end_object();
}

// Each key is written whatever the state, with null for a missing GPU setup, GPU or default
// configuration, so readers can rely on the set of keys.
void serialize_status_report(json::Writer& w, const StatusReport& r) {
  w.begin_object();
  w.member("ready", r.ready).member("app_version", r.app_version);
  w.key("problems").begin_array();
  for (const HeadlessError& e : r.problems) serialize_headless_error(w, e);
  w.end_array();
  w.key("gpu_setup");
  if (r.gpu_setup) {
    serialize_gpu_setup_state(w, *r.gpu_setup);
  } else {
    w.null();
  }
  w.key("gpu");
  if (r.gpu) {
    serialize_gpu_diagnostics(w, *r.gpu);
  } else {
    w.null();
  }
  w.member("supports_fp16", r.supports_fp16);
  w.key("models").begin_array();
  for (const ModelInfo& m : r.models) serialize_model_info(w, m);
  w.end_array();
  w.member("default_model", r.default_model).member("iat_model", r.iat_model);
  w.key("default_config");
  if (r.default_config) {
    serialize_processing_config(w, *r.default_config);
  } else {
    w.null();
  }
  w.member("data_dir", r.data_dir);
  w.end_object();
}

std::string status_report_json(const StatusReport& r) {
  try {
    std::string out;
    out.reserve(128);
    json::Writer w(out, json::Style::Pretty, 2);
    serialize_status_report(w, r);
    return out;
  } catch (...) {
    return "{}";
  }
}

// Leaves out what the report does not have: without GPU data or a default configuration their
// lines are missing, while models and the default model fall back to `none`.
std::string status_text(const StatusReport& r) {
  std::string out = fmt::format("Brisquel {}\nReady: {}\n", r.app_version, r.ready ? "yes" : "no");
  for (const HeadlessError& p : r.problems) {
    out += fmt::format("  problem [{}]: {}\n    hint: {}\n", error_code_name(p.code), p.message, p.hint);
  }
  if (r.gpu) {
    out += fmt::format("GPU: {} (provider: {}, active: {})\n", r.gpu->gpu_name.value_or("none detected"),
                       r.gpu->provider, r.gpu->gpu_active ? "true" : "false");
    out += fmt::format("GPU status: {}\n", r.gpu->status);
  }
  std::string downloaded;
  for (const ModelInfo& m : r.models) {
    // Models that are not on disk are skipped here; only the JSON form lists them.
    if (!m.downloaded) continue;
    if (!downloaded.empty()) downloaded += ", ";
    downloaded += m.id;
  }
  out += fmt::format("Models downloaded: {}\n", downloaded.empty() ? "none" : downloaded);
  out += fmt::format("Default model: {}\n", r.default_model.value_or("none"));
  if (r.default_config) {
    std::string presets;
    // Two presets `a` and `b` become `a, b`; an empty list prints as `none`.
    for (const std::string& p : r.default_config->crop_presets) {
      if (!presets.empty()) presets += ", ";
      presets += p;
    }
    out += fmt::format("Default preset: {}\n", presets.empty() ? "none" : presets);
  }
  out += fmt::format("Data dir: {}\n", r.data_dir);
  return out;
}

// Keeps the catalogue's order. The two flags are independent: a model can be on disk and still not
// suit this GPU, or suit it without being downloaded.
std::vector<ModelInfo> collect_model_infos(std::vector<ModelCatalogueEntry> catalogue,
                                           const std::vector<std::string>& downloaded, bool supports_fp16) {
  std::vector<ModelInfo> infos;
  for (const auto& entry : catalogue) {
    // The catalogue also holds other kinds of models, which must not show up as choices for
    // background removal.
    if (!models::residency::is_background_model_id(entry.id)) continue;
    const bool have = std::ranges::find(downloaded, entry.id) != downloaded.end();
    infos.push_back(ModelInfo{entry.id, have, model_suits(entry.id, supports_fp16)});
  }
  return infos;
}

// The order matters beyond display, because the first entry decides the exit status of the
// command.
std::vector<HeadlessError> list_status_problems(const std::optional<std::string>& settings_error,
                                                const std::optional<HeadlessError>& model_error,
                                                const std::optional<HeadlessError>& depth_error,
                                                const std::optional<ProcessingConfig>& default_config, bool iat_model) {
  std::vector<HeadlessError> problems;
  if (settings_error) problems.push_back(HeadlessError::make(ErrorCode::SettingsUnreadable, *settings_error));
  // A model fault counts only if the default batch would use the model. With background removal
  // off it is left out; without a default configuration there is no way to tell, so it is kept.
  if (model_error &&
      (!default_config || (default_config->remove_bg && default_config->background.bg_type != BgType::None)))
    problems.push_back(*model_error);
  // The opposite choice for a missing configuration: then nothing shows that auto exposure is
  // wanted, and no problem is listed.
  if (default_config && !iat_model && default_config->lighting_enabled && default_config->auto_exposure)
    problems.push_back(HeadlessError::make(ErrorCode::IatMissing, "iat_exposure.onnx wasn't found"));
  // Needs no condition here, since the caller looks for the depth model only when the default
  // shadow uses it.
  if (depth_error) problems.push_back(*depth_error);
  return problems;
}

StatusReport build_status_report(const std::expected<DataPaths, HeadlessError>& paths) {
  StatusReport report;
  // Without folders nothing else can be looked up. The report keeps its defaults: not ready, the
  // app version, this one problem.
  if (!paths) {
    report.problems.push_back(paths.error());
    return report;
  }
  std::optional<std::string> settings_error;
  // Stays at the defaults when the file cannot be read, so the checks below still run and can add
  // their own problems.
  AppSettings settings;
  if (auto read = settings::read_settings(paths->settings_file)) {
    settings = std::move(*read);
  } else {
    settings_error = read.error();
    // The lenient loads that follow must not warn about the same file again.
    settings::settings_warning_logged.store(true);
  }

  const std::filesystem::path data_dir = paths->data_dir;
  // Only a crash of the probe makes this result empty. Half precision then counts as unsupported,
  // which affects both the compatible flags and the model choice below.
  auto probe = tasks::run_blocking([&] { return probe_headless_environment(data_dir); });
  if (probe) {
    report.gpu = probe->diagnostics;
    report.gpu_setup = probe->setup;
    report.supports_fp16 = probe->supports_fp16;
  } else {
    // An empty record instead of none, so the report still has a GPU section.
    report.gpu = GpuDiagnostics{};
  }

  const auto downloaded = collect_background_models(models::catalogue::model_catalogue(), paths->models_folder);
  report.models = collect_model_infos(models::catalogue::model_catalogue(), downloaded, report.supports_fp16);

  std::optional<HeadlessError> model_error;
  // No model is requested, so the choice rests on the saved setting, the models on disk and half
  // precision support.
  if (auto chosen = choose_model(std::nullopt, settings.bgModelId, downloaded, report.supports_fp16)) {
    report.default_model = *chosen;
    // Ready means the batch would work: the file must load, not only be there.
    HeadlessEngine probe_engine;
    probe_engine.models_folder = paths->models_folder;
    // Fails in two ways: the outer result is empty after a crash, the inner one after an ordinary
    // loading error. In both cases default_model keeps its value, so the report names the model
    // that did not load.
    auto loaded = tasks::run_blocking([&] { return engine_load_bg_remover(probe_engine, *chosen); });
    if (!loaded) {
      model_error =
          HeadlessError::make(ErrorCode::ModelMissing, fmt::format("Model loading crashed: {}", loaded.error()));
    } else if (!*loaded) {
      model_error = loaded->error();
    }
  } else {
    model_error = chosen.error();
  }

  // With no resource folder the flag stays false, which becomes a problem only if the defaults use
  // auto exposure.
  if (paths->resource_folder)
    report.iat_model = models::lighting_iat::find_iat_model(*paths->resource_folder).has_value();

  // Empty options make this the configuration of a batch started without any switches. If it is
  // rejected, the reason is not listed and default_config stays empty.
  if (auto config = validate_batch_options(settings, BatchOptions{}, report.default_model.value_or(""))) {
    report.default_config = std::move(*config);
  }

  std::optional<HeadlessError> depth_error;
  // Only the path of the depth model is looked up; unlike the background model, it is not loaded.
  if (report.default_config && pipeline::is_depth_shadow(report.default_config->shadow.shadow_type)) {
    HeadlessEngine probe_engine;
    probe_engine.models_folder = paths->models_folder;
    if (auto depth = depth_model_path(probe_engine); !depth) depth_error = depth.error();
  }

  report.problems =
      list_status_problems(settings_error, model_error, depth_error, report.default_config, report.iat_model);
  report.data_dir = json::utf8_lossy(data_dir.native());
  // Set last, as each check above can still add a problem.
  report.ready = report.problems.empty();
  return report;
}

int run_status_command(bool json) {
  const StatusReport report = build_status_report(resolve_data_paths());
  write_stdout(json ? status_report_json(report) + "\n" : status_text(report));
  // If both the settings and the model fail, the status is that of the settings error, which is
  // listed first. The report is printed in either case.
  return report.problems.empty() ? 0 : exit_status_for_code(report.problems.front().code);
}

}  // namespace brisquel::headless
