/*
 * Gives a worker a directory under the root, named after its id where that works and by mkdtemp
 * otherwise. The reason for falling back is logged and kept in `refused` beside the new path. If
 * mkdtemp fails as well, the path is the template with its X's unfilled, so a path in the result
 * does not prove that a directory exists.
 */
#include "vorn/server/private_dir.hpp"

#include <stdlib.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "vorn/host/private_dir.hpp"
#include "vorn/server/log_target.hpp"
#include "vorn/store/file_io.hpp"
#include "vorn/wire/log.hpp"

namespace vorn::server {

// A slash would make the id span several path components, and a NUL would cut the name short in
// system calls. An empty id passes and leaves the prefix alone as the name.
bool worker_id_names_directory(std::string_view worker_id) {
    if (worker_id == "." || worker_id == "..") return false;
    return worker_id.find('/') == std::string_view::npos && worker_id.find('\0') == std::string_view::npos;
}

WorkerDir private_worker_dir(const std::filesystem::path& root, std::string_view prefix, std::string_view worker_id) {
    WorkerDir out;
    if (worker_id_names_directory(worker_id)) {
        std::filesystem::path dir = root / (std::string(prefix) + std::string(worker_id));
        auto ok = host::ensure_private_dir(dir);
        if (ok) return WorkerDir{std::move(dir), std::nullopt};
        out.refused = VornError::other("cannot use the worker's directory: " + ok.error().message());
    } else {
        out.refused = VornError::other("worker id cannot name a directory");
    }
    wire::log_event(wire::LogLevel::Warn, kWorkerLogTarget, out.refused->message());
    std::string templ = (root / (std::string(prefix) + "XXXXXX")).string();
    std::vector<char> buf(templ.begin(), templ.end());
    // mkdtemp writes the chosen name over the X's in place, so it needs a writable, terminated
    // buffer.
    buf.push_back('\0');
    std::error_code ec;
    std::filesystem::create_directories(root, ec);
    if (::mkdtemp(buf.data()) == nullptr) {
        wire::log_event(wire::LogLevel::Error, kWorkerLogTarget,
                          "cannot create a private directory in " + root.string() + ": " + store::os_error_text(errno));
        out.path = templ;
        return out;
    }
    out.path = buf.data();
    return out;
}

}  // namespace vorn::server
