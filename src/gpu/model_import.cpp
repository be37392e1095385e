/*
 * Installs a model file chosen by the user: it checks the id, opens the source, checks its type
 * and size, copies it to a staged file, loads that copy and commits it under the model's name.
 * Each step returns its error at once, so commit is reached only when the earlier steps have
 * succeeded. The source is read through one descriptor, while the loading test works on the staged
 * copy, so the bytes tested are the ones installed.
 */
#include "gpu/model_import.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <vector>

#include "base/atomic_file.hpp"
#include "base/json.hpp"
#include "base/logging.hpp"
#include "base/oserror.hpp"
#include "models/background.hpp"
#include "models/catalogue.hpp"
#include "models/residency.hpp"
#include "models/session.hpp"

namespace brisquel::download {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTarget = "brisquel_lib::download::import";

// Loads the staged copy as the model it is meant to be: a background model as the remover is built, any other
// catalogue model as a plain session.
std::expected<void, std::string> check_loads(std::string_view model_id, const fs::path& path) {
  const auto options = models::session::session_options_for_model(model_id);
  if (models::residency::is_background_model_id(model_id)) {
    // The loaded object is dropped on return; only whether it could be created matters.
    auto remover = models::background::create_background_remover(path, model_id, options);
    if (!remover) return std::unexpected(remover.error());
    return {};
  }
  auto session = models::session::create_session(path, options);
  if (!session) return std::unexpected(session.error());
  return {};
}

}  // namespace

std::expected<fs::path, std::string> import_model_file(std::string_view model_id, const fs::path& source,
                                                       const fs::path& models_dir) {
  // Also keeps other text out of the file name, since the id becomes part of the target path
  // below.
  if (!models::catalogue::is_catalogue_model(model_id))
    return std::unexpected(fmt::format("Unknown model '{}'", model_id));
  const std::string name = json::utf8_lossy(source.filename().native());
  // Opened once without blocking on a FIFO; everything below reads this descriptor, never the path again.
  const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(fmt::format("{} could not be opened: {}", name, os_error_text(errno)));
  // Closes the descriptor on each return below, early or not.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return std::unexpected(fmt::format("{} could not be read: {}", name, os_error_text(errno)));
  // A read-only open succeeds on a folder or a FIFO too, so they are turned away here.
  if (!S_ISREG(st.st_mode)) return std::unexpected(fmt::format("{} is not a file.", name));
  if (st.st_size == 0) return std::unexpected(fmt::format("{} is empty: it is not a model.", name));
  // The limit itself is allowed: 4,294,967,296 bytes pass, one more does not.
  if (static_cast<std::uint64_t>(st.st_size) > kMaxImportedModelBytes)
    return std::unexpected(fmt::format("{} is larger than any background model: it is not one.", name));

  std::error_code ec;
  fs::create_directories(models_dir, ec);
  if (ec) return std::unexpected(fmt::format("The models folder could not be made: {}", os_error_text(ec)));
  const fs::path target = models_dir / fmt::format("{}.onnx", model_id);
  atomic_file::StagedFile staged;
  if (auto opened = staged.open(target); !opened) return std::unexpected(opened.error());
  std::vector<char> buffer(std::size_t{1} << 20);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      // A signal interrupted the call before any data came, so the same read is tried again.
      if (errno == EINTR) continue;
      return std::unexpected(fmt::format("{} could not be read: {}", name, os_error_text(errno)));
    }
    if (n == 0) break;
    // A read may return less than the buffer holds; only the n bytes received are passed on.
    if (auto written = staged.write_all(std::string_view(buffer.data(), static_cast<std::size_t>(n))); !written)
      return std::unexpected(written.error());
  }
  if (auto synced = staged.sync(); !synced) return std::unexpected(synced.error());
  // Must come before commit: a file that fails here has not yet taken the target name.
  if (auto loaded = check_loads(model_id, staged.temp_path); !loaded) {
    return std::unexpected(
        fmt::format("{} could not be loaded as the {} model (the file is damaged, incomplete or not a model): {}", name,
                    model_id, loaded.error()));
  }
  if (auto placed = staged.commit(); !placed) return std::unexpected(placed.error());
  logging::info(kTarget, "[models] {} installed from a file the user chose", model_id);
  return target;
}

}  // namespace brisquel::download
