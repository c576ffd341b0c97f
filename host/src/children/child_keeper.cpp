// ChildKeeper's life (its parts built, its threads stopped in order) and its
// counts. A take, its main work, reads top to bottom in keeper_take.cpp.
#include "vorn/host/children/child_keeper.hpp"

#include <unistd.h>

#include <utility>

#include "keeper_parts.hpp"

namespace vorn::host {
namespace {

ChildKeeperOptions with_defaults(ChildKeeperOptions options) {
    if (options.template_budget_bytes == 0) {
        const long pages = ::sysconf(_SC_PHYS_PAGES);
        const long page = ::sysconf(_SC_PAGE_SIZE);
        const std::uint64_t machine = pages > 0 && page > 0 ? std::uint64_t(pages) * std::uint64_t(page) : 0;
        options.template_budget_bytes = machine / kTemplateBudgetShare;
    }
    return options;
}

}  // namespace

ChildKeeper::Parts::Parts(ChildKeeperOptions o) : KeeperState(with_defaults(std::move(o))) {}

ChildKeeper::ChildKeeper(ChildKeeperOptions options) : parts_(std::make_shared<Parts>(options)) {}

ChildKeeper::~ChildKeeper() {
    Parts& p = *parts_;
    p.ending.store(true);
    // Their jobs see `ending` and give up at once.
    p.maker.close();
    p.starter.close();
    std::vector<PythonProcess> left;
    p.pool.clear(left);
    TemplateTable::Dropped dropped;
    p.templates.clear(dropped);
    p.ender.end_all(left);
    p.ender.drop_later(dropped);
    // Children let go of after this point are ended where they are let go of.
    p.ender.close();
}

ChildKeeper::Counts ChildKeeper::counts() const {
    const KeeperCounts& c = parts_->counts;
    return Counts{c.started.load(), c.spares_taken.load(), c.ended.load(), c.forked.load(), c.templated.load(),
                  c.templates_made.load()};
}

std::size_t ChildKeeper::spares() const { return parts_->pool.spare_count(); }

std::size_t ChildKeeper::templates() const { return parts_->templates.ready_count(); }

std::optional<pid_t> ChildKeeper::template_pid(std::string_view python, const RequirementSet& requirements) const {
    auto server = parts_->templates.server_of(std::string(python) + "\n" + requirements.key());
    if (!server) return std::nullopt;
    return server->pid();
}

void ChildKeeper::settle() const {
    // An end may ask for a template, and a start may let a spare go.
    for (int i = 0; i < 2; ++i) {
        parts_->ender.settle();
        parts_->maker.settle_refills();
        parts_->starter.settle();
    }
}

}  // namespace vorn::host
