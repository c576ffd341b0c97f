// A fake "python3" whose "-m venv DIR" lays out DIR/bin with a fake "pip" and
// a "python", and a fake "conda" doing the same for "create -p DIR"; every
// call logs its argument vector, one line each, to calls.log. Dropping a file
// "fail-venv", "fail-conda", "fail-pip-install" or "fail-orjson-install"
// (any pip install naming orjson) into the fake directory makes that step
// fail with a message on standard error.
#pragma once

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
        write_text(dir.path / "templates" / "pip",
                   "#!/bin/sh\necho \"pip $*\" >> '" + log + "'\n"
                   "if [ \"$1\" = install ] && [ -f '" + d + "/fail-pip-install' ]; then\n"
                   "  echo 'ERROR: No matching distribution (from https://user:s3cret@index.example/simple)' >&2\n"
                   "  exit 1\nfi\n"
                   "case \"$*\" in *orjson*) [ -f '" + d + "/fail-orjson-install' ] && "
                   "{ echo 'ERROR: no orjson' >&2; exit 1; };; esac\n");
        write_text(dir.path / "templates" / "python", "#!/bin/sh\n" + python_body);
        const std::string layout = "mkdir -p \"$DIR/bin\" && cp '" + d + "/templates/pip' '" + d +
                                   "/templates/python' \"$DIR/bin/\" && chmod 755 \"$DIR/bin/pip\" \"$DIR/bin/python\"\n";
        write_script(dir.path, "python3",
                     "echo \"python3 $*\" >> '" + log + "'\n"
                     "[ \"$1\" = -m ] && [ \"$2\" = venv ] && [ $# -eq 3 ] || exit 9\n"
                     "[ -f '" + d + "/slow-venv' ] && sleep 0.3\n"
                     "if [ -f '" + d + "/fail-venv' ]; then echo 'Error: ensurepip is not available' >&2; exit 1; fi\n"
                     "DIR=\"$3\"\n" + layout);
        write_script(dir.path, "conda",
                     "echo \"conda $*\" >> '" + log + "'\n"
                     "if [ -f '" + d + "/fail-conda' ]; then echo 'CondaError: no python' >&2; exit 1; fi\n"
                     "DIR=\"$3\"\n" + layout);
    }

    void fail(const std::string& step) { write_text(dir.path / ("fail-" + step), ""); }
    void heal(const std::string& step) { std::filesystem::remove(dir.path / ("fail-" + step)); }
    void slow_venv() { write_text(dir.path / "slow-venv", ""); }

    // The calls logged so far, and forgets them.
    std::vector<std::string> take_calls() {
        auto lines = lines_of(read_text(dir.path / "calls.log"));
        std::filesystem::remove(dir.path / "calls.log");
        return lines;
    }

    TempDir dir;
};

}  // namespace vorn::host::test
