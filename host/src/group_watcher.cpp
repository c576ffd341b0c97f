#include "group_watcher.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <string>
#include <system_error>

#include "spawn_setup.hpp"

namespace vorn::host {

namespace {

VornError errno_error(int err) { return VornError::io(std::error_code(err, std::generic_category())); }

// The file of the loaded object that holds this code: the Python module, or
// the program itself when the library is linked into it.
std::filesystem::path loaded_object() {
    Dl_info info{};
    link_map* map = nullptr;
    if (::dladdr1(reinterpret_cast<const void*>(&loaded_object), &info, reinterpret_cast<void**>(&map),
                  RTLD_DL_LINKMAP) == 0 ||
        map == nullptr) {
        return {};
    }
    // The program's own entry has no name.
    if (map->l_name == nullptr || map->l_name[0] == '\0') {
        std::error_code ec;
        return std::filesystem::read_symlink("/proc/self/exe", ec);
    }
    std::error_code ec;
    std::filesystem::path object = std::filesystem::absolute(map->l_name, ec);
    return ec ? std::filesystem::path(map->l_name) : object;
}

bool runnable(const std::filesystem::path& file) { return ::access(file.c_str(), X_OK) == 0; }

Result<std::filesystem::path> find_program() {
    std::string looked;
    const std::filesystem::path object = loaded_object();
    if (!object.empty()) {
        const std::filesystem::path beside = object.parent_path() / kGroupWatcherName;
        if (runnable(beside)) return beside;
        looked = beside.string();
    }
#ifdef VORN_BUILD_TREE_GROUP_WATCHER
    // Programs of the build tree (tests, tools, benchmarks) live elsewhere
    // than the watcher.
    const std::filesystem::path built = VORN_BUILD_TREE_GROUP_WATCHER;
    if (runnable(built)) return built;
    looked += (looked.empty() ? "" : ", ") + built.string();
#endif
    return std::unexpected(VornError::other(
        "the build's group watcher is missing: no runnable " + std::string(kGroupWatcherName) +
        (looked.empty() ? std::string(" was found") : " at " + looked) + " (the package is incomplete)"));
}

}  // namespace

Result<std::filesystem::path> group_watcher_program() {
    static const Result<std::filesystem::path> program = find_program();
    return program;
}

Result<pid_t> start_group_watcher() {
    VORN_TRY(const std::filesystem::path program, group_watcher_program());
    return start_group_watcher(program);
}

Result<pid_t> start_group_watcher(const std::filesystem::path& program) {
    SpawnSetup setup;
    VORN_CHECK(setup.init());
    // It holds no descriptor of ours: a connection the worker closes must
    // not stay open there, nor a build directory's lock be held, nor the
    // worker's standard error stay open after the worker's end.
    for (int fd = 0; fd < 3; ++fd) {
        if (int rc = posix_spawn_file_actions_addopen(&setup.actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY,
                                                      0);
            rc != 0) {
            return std::unexpected(errno_error(rc));
        }
    }
    if (int rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3); rc != 0)
        return std::unexpected(errno_error(rc));
    // The leader of a new group from its first instruction, so that the
    // group exists before the caller starts its command in it; every signal
    // blocked and none handled, so that nothing but SIGKILL ends it before
    // it has ended its group, and its death signal waits to be taken.
    sigset_t all;
    sigfillset(&all);
    sigset_t every_signal;
    sigemptyset(&every_signal);
    for (int sig = 1; sig < 32; ++sig) sigaddset(&every_signal, sig);
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) sigaddset(&every_signal, sig);
    posix_spawnattr_setpgroup(&setup.attr, 0);
    posix_spawnattr_setsigmask(&setup.attr, &all);
    posix_spawnattr_setsigdefault(&setup.attr, &every_signal);
    posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    // It checks, once tied, that its parent is still this process.
    std::string path = program.string();
    std::string spawner = std::to_string(::getpid());
    char* argv[] = {path.data(), spawner.data(), nullptr};
    char* envp[] = {nullptr};
    pid_t pid = -1;
    if (int rc = posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attr, argv, envp); rc != 0)
        return std::unexpected(errno_error(rc));
    return pid;
}

}  // namespace vorn::host
