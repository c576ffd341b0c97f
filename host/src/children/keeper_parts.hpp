// ChildKeeper::Parts: what a keeper holds (the state its parts share, and the
// three parts that own its threads' work) and the steps of a take, which
// keeper_take.cpp holds in the order a take runs them.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "child_ender.hpp"
#include "child_starter.hpp"
#include "keeper_state.hpp"
#include "keyed_guard.hpp"
#include "template_maker.hpp"
#include "template_table.hpp"
#include "vorn/host/children/child_keeper.hpp"

namespace vorn::host {

// The shared state is a base: built before the parts, gone after them.
struct ChildKeeper::Parts : KeeperState, std::enable_shared_from_this<Parts> {
    explicit Parts(ChildKeeperOptions o);

    // Declared last, stopped first: their threads' jobs use the state.
    // Their jobs use each other's too, so ~ChildKeeper stops all three (the
    // end thread last) before any goes. The starter is built last: its tick
    // starts with it and reaches the others.
    ChildEnder ender{*this, maker};
    TemplateMaker maker{*this, ender, starter};
    ChildStarter starter{*this, ender, maker};
    const KeyedGuard keyed{templates, ender};

    // ---- a take (keeper_take.cpp) --------------------------------------------

    struct Obtained {
        PythonProcess child;
        Source source;
    };

    Result<std::optional<PythonProcessPtr>> from_template(const std::string& key, const std::string& python,
                                                          TemplateTable::Take& t,
                                                          const std::vector<ChildFilter>& filters, bool& spawn);
    // A forked child's NOOP before its LOAD; a silent one is let go of.
    Heard answers(PythonProcess& child, std::string_view from);
    Result<PythonProcessPtr> take_bare(const std::string& python, const std::vector<ChildFilter>& filters,
                                       const std::string& key, bool spawn);
    Result<Obtained> obtain_bare(const std::string& python, bool spare_ok, bool spawn);
    Result<PythonProcess> obtain_started(const std::string& python, bool spare_ok, bool spawn, Source& source);
    // The taken child's shared handle (ChildEnder::share), for as long as
    // this keeper lives.
    PythonProcessPtr share(PythonProcess child, std::string key);
};

}  // namespace vorn::host
