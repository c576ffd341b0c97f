// A fake "python3" whose "-m venv --without-pip DIR" lays out DIR/bin with a
// "python" and a "tool" script whose "#!" line names DIR (and without
// "--without-pip" runs that python's ensurepip, its output hidden, as venv
// does), an environment's "python -I -m ensurepip ..." that puts a fake
// "pip" beside it, and a fake "conda" whose "create -p DIR" lays out both; every
// call logs its argument vector, one line each, to calls.log, and the
// temporary directory it was given ("{tool} TMPDIR={} TEMP={} TMP={}") to
// temps.log. A pip install that succeeds puts each package it names (or its
// requirements file lists) into lib/site-packages, and an environment's
// "python" asked to "-c 'import NAME'" imports what is there, failing as
// Python does otherwise. Dropping a file "fail-venv", "fail-conda",
// "fail-pip-install", "fail-orjson-install" or "fail-cloudpickle-install"
// (any pip install naming that package) into the fake directory makes that
// step fail with a message on standard error; "kill-pip-install" has every
// pip install kill itself (SIGKILL) without a word, and
// "kill-cloudpickle-install" only one naming cloudpickle;
// "full-pip-install" has it write part of a package into its environment
// and fail as pip does when the disk is full, and "full-ensurepip" has
// ensurepip fail so; "litter-tmp" has every tool
// leave a directory of its own in its temporary directory, as pip and
// ensurepip do when they are killed. Asked for its version ("-I -S -c
// ..."), "python3" and every environment's "python" answer the text of the
// file "python-version" (set_version; "3.12.1" at first) without logging the
// call; "fail-python" makes the environments' interpreters fail that.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "fake_tools.hpp"

namespace vorn::host::test {

class FakePythonTools {
public:
    // `python_body`: the body of each environment's bin/python script.
    explicit FakePythonTools(const std::string& python_body = "exit 0\n") {
        const std::string d = dir.path.string();
        const std::string log = (dir.path / "calls.log").string();
        // What a tool does first: it says where its temporary files go, and
        // leaves some there when told to.
        const auto temps = [&](const std::string& tool) {
            return "echo \"" + tool + " TMPDIR=$TMPDIR TEMP=$TEMP TMP=$TMP\" >> '" + d + "/temps.log'\n"
                   "[ -f '" + d + "/litter-tmp' ] && mkdir -p \"${TMPDIR:-/tmp}/pip-unpack-$$\" && "
                   "echo partial > \"${TMPDIR:-/tmp}/pip-unpack-$$/part\"\n";
        };
        write_text(dir.path / "templates" / "pip",
                   "#!/bin/sh\necho \"pip $*\" >> '" + log + "'\n" + temps("pip") +
                   "if [ \"$1\" = install ] && [ -f '" + d + "/kill-pip-install' ]; then kill -9 $$; fi\n"
                   "if [ \"$1\" = install ] && [ -f '" + d + "/full-pip-install' ]; then\n"
                   "  mkdir -p \"$(dirname \"$0\")/../lib/site-packages/half\" && "
                   "echo partial > \"$(dirname \"$0\")/../lib/site-packages/half/__init__.py\"\n"
                   "  echo 'ERROR: Could not install packages due to an OSError: [Errno 28] No space left on "
                   "device' >&2\n"
                   "  exit 1\nfi\n"
                   "if [ \"$1\" = install ] && [ -f '" + d + "/fail-pip-install' ]; then\n"
                   "  echo 'ERROR: No matching distribution (from https://user:s3cret@index.example/simple)' >&2\n"
                   "  exit 1\nfi\n"
                   "for pkg in orjson cloudpickle; do case \"$1 $*\" in install*\"$pkg\"*)\n"
                   "  [ -f \"" + d + "/kill-$pkg-install\" ] && kill -9 $$\n"
                   "  [ -f \"" + d + "/fail-$pkg-install\" ] && { echo \"ERROR: no $pkg\" >&2; exit 1; };; esac; done\n"
                   // Installed: each package named, or listed in a requirements
                   // file, is there to import.
                   "if [ \"$1\" = install ]; then site=\"$(dirname \"$0\")/../lib/site-packages\"; shift\n"
                   "  put() { mkdir -p \"$site/${1%%[=<>]*}\"; }\n"
                   "  while [ $# -gt 0 ]; do case \"$1\" in\n"
                   "    -r) shift; for req in $(grep -v '^#' \"$1\"); do put \"$req\"; done;;\n"
                   "    -*|*/*) ;;\n    *) put \"$1\";; esac; shift; done\nfi\n");
        const std::string version_answer = "if [ \"$1\" = -I ] && [ \"$2\" = -S ]; then cat '" + d +
                                           "/python-version'; exit 0; fi\n";
        set_version("3.12.1");
        const std::string imports =
            "if [ \"$1\" = -c ]; then case \"$2\" in 'import '*) m=\"${2#import }\"\n"
            "  [ -d \"$(dirname \"$0\")/../lib/site-packages/$m\" ] && exit 0\n"
            "  printf 'Traceback (most recent call last):\\n  File \"<string>\", line 1, in <module>\\n"
            "ModuleNotFoundError: No module named %s\\n' \"'$m'\" >&2; exit 1;; esac; fi\n";
        // ensurepip puts pip into the environment; told to, it fails as it
        // does when the disk is full: pip's error, then its own traceback's end.
        const std::string ensurepip =
            "if [ \"$1 $2 $3\" = '-I -m ensurepip' ]; then echo \"python $*\" >> '" + log + "'\n" + temps("ensurepip") +
            "  if [ -f '" + d + "/full-ensurepip' ]; then\n"
            "    echo 'ERROR: Could not install packages due to an OSError: [Errno 28] No space left on device' >&2\n"
            "    echo \"subprocess.CalledProcessError: Command '[...]' returned non-zero exit status 1.\" >&2; exit 1\n"
            "  fi\n"
            "  cp '" + d + "/templates/pip' \"$(dirname \"$0\")/pip\" && chmod 755 \"$(dirname \"$0\")/pip\"; exit 0\nfi\n";
        write_text(dir.path / "templates" / "python",
                   "#!/bin/sh\n" + ensurepip + "if [ -f '" + d +
                       "/fail-python' ]; then echo 'python: cannot run' >&2; exit 1; fi\n" + version_answer + imports +
                       python_body);
        // Like a real venv, the layout names its own directory in a script.
        const std::string layout = "mkdir -p \"$DIR/bin\" && cp '" + d +
                                   "/templates/python' \"$DIR/bin/\" && chmod 755 \"$DIR/bin/python\"\n"
                                   "printf '#!%s/bin/python\\n' \"$DIR\" > \"$DIR/bin/tool\"\n";
        const std::string put_pip = "cp '" + d + "/templates/pip' \"$DIR/bin/\" && chmod 755 \"$DIR/bin/pip\"\n";
        write_script(dir.path, "python3",
                     version_answer + "echo \"python3 $*\" >> '" + log + "'\n" + temps("python3") +
                     "[ \"$1\" = -m ] && [ \"$2\" = venv ] || exit 9\n"
                     "[ -f '" + d + "/slow-venv' ] && sleep 0.3\n"
                     "if [ -f '" + d + "/fail-venv' ]; then echo 'Error: ensurepip is not available' >&2; exit 1; fi\n"
                     // As venv does: "--without-pip", or ensurepip run with
                     // its output kept from the caller.
                     "if [ $# -eq 4 ] && [ \"$3\" = --without-pip ]; then DIR=\"$4\"; "
                     "elif [ $# -eq 3 ]; then DIR=\"$3\"; else exit 9; fi\n" + layout +
                     "[ \"$3\" = --without-pip ] || \"$DIR/bin/python\" -I -m ensurepip --upgrade --default-pip "
                     ">/dev/null 2>&1 || { echo \"Error: Command '['$DIR/bin/python', '-m', 'ensurepip', '--upgrade', "
                     "'--default-pip']' returned non-zero exit status 1.\" >&2; exit 1; }\n");
        write_script(dir.path, "conda",
                     "echo \"conda $*\" >> '" + log + "'\n" + temps("conda") +
                     "if [ -f '" + d + "/fail-conda' ]; then echo 'CondaError: no python' >&2; exit 1; fi\n"
                     "DIR=\"$3\"\n" + layout + put_pip);
    }

    // "venv", "conda", "pip-install", "orjson-install", "cloudpickle-install",
    // "python"; or with another way to fail than "fail-" ("kill-", "full-"),
    // "ensurepip" with "full-".
    void fail(const std::string& step, const std::string& how = "fail-") { write_text(dir.path / (how + step), ""); }
    void heal(const std::string& step, const std::string& how = "fail-") {
        std::filesystem::remove(dir.path / (how + step));
    }
    void slow_venv() { write_text(dir.path / "slow-venv", ""); }
    // Another Python installed under the name is another file: the manager
    // knows its builder's version by the file it runs, so the script's time
    // moves on too.
    void set_version(const std::string& version) {
        write_text(dir.path / "python-version", version);
        const auto python3 = dir.path / "python3";
        if (std::filesystem::exists(python3)) {
            std::filesystem::last_write_time(python3, std::filesystem::last_write_time(python3) + std::chrono::seconds(1));
        }
    }

    // Every tool leaves a directory in its temporary directory, as a killed
    // pip does.
    void litter_tmp() { write_text(dir.path / "litter-tmp", ""); }

    // The temporary directories the tools were given so far, and forgets them.
    std::vector<std::string> take_temps() {
        auto lines = lines_of(read_text(dir.path / "temps.log"));
        std::filesystem::remove(dir.path / "temps.log");
        return lines;
    }

    // The calls logged so far, and forgets them.
    std::vector<std::string> take_calls() {
        auto lines = lines_of(read_text(dir.path / "calls.log"));
        std::filesystem::remove(dir.path / "calls.log");
        return lines;
    }

    TempDir dir;
};

}  // namespace vorn::host::test
