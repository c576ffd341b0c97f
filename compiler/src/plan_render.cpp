// The plan's two texts for people: an indented outline and a Mermaid chart.
// Ids, arm names and labels go in as they are; remote targets in their debug form.
#include <string>

#include "vorn/compiler/execution_plan.hpp"

namespace vorn {

namespace {

constexpr std::string_view kArrowJoin = " \u2192 ";

// Two spaces per level.
void indent(std::string& out, std::size_t depth) { out.append(2 * depth, ' '); }

// Writes one chart statement, joined from up to five pieces without separators and indented under
// the graph header. Unused pieces default to empty.
void chart_line(std::string& out, std::string_view a, std::string_view b = {}, std::string_view c = {},
                std::string_view d = {}, std::string_view e = {}) {
    out.append("    ");
    out.append(a);
    out.append(b);
    out.append(c);
    out.append(d);
    out.append(e);
    out.push_back('\n');
}

// Without a predecessor no edge is written, which is how the first node of a chart starts with
// nothing leading into it.
void chain_edge(std::string& out, std::optional<std::string_view> prev, std::string_view node) {
    if (prev) chart_line(out, *prev, " --> ", node);
}

}  // namespace

// Writes this plan's line at the given depth and its children one level deeper. Each alternative
// ends its own text with a newline, so a child can start indenting right away.
void ExecutionPlan::fmt_indent(std::string& out, std::size_t depth) const {
    indent(out, depth);
    if (const auto* s = std::get_if<Sequence>(&v)) {
        out.append("Sequence:\n");
        for (const auto& c : s->steps) c.fmt_indent(out, depth + 1);
    } else if (const auto* p = std::get_if<Parallel>(&v)) {
        out.append("Parallel:\n");
        for (const auto& c : p->branches) c.fmt_indent(out, depth + 1);
    } else if (const auto* e = std::get_if<Execute>(&v)) {
        out.append("Execute(").append(e->node_id).append(")\n");
    } else if (const auto* c = std::get_if<Cached>(&v)) {
        // The key is shown in its short display form, its first 16 hex digits, so this text cannot
        // be turned back into the full key.
        out.append("Cached(").append(c->node_id).append(", ").append(c->key.display()).append(")\n");
    } else if (const auto* l = std::get_if<Loop>(&v)) {
        out.append("Loop(").append(l->node_id).append(", max=");
        if (l->max_iterations) {
            out.append("Some(").append(std::to_string(*l->max_iterations)).append(")");
        } else {
            out.append("None");
        }
        out.append("):\n");
        l->body->fmt_indent(out, depth + 1);
    } else if (const auto* b = std::get_if<Branch>(&v)) {
        out.append("Branch(").append(b->node_id).append("):\n");
        for (const auto& arm : b->arms) {
            // The arm label adds two spaces of its own and so sits one level below the Branch,
            // with its plan two levels below. At depth 1 the label starts after 4 spaces and the
            // plan after 6.
            indent(out, depth);
            out.append("  [").append(arm.name).append("]:\n");
            arm.plan->fmt_indent(out, depth + 2);
        }
    } else if (const auto* r = std::get_if<Remote>(&v)) {
        out.append("Remote(").append(r->node_id).append(", target=").append(r->target.display()).append("):\n");
        r->plan->fmt_indent(out, depth + 1);
    } else if (const auto* g = std::get_if<Composite>(&v)) {
        out.append("Composite[");
        for (std::size_t i = 0; i < g->node_ids.size(); ++i) {
            if (i > 0) out.append(kArrowJoin);
            out.append(g->node_ids[i]);
        }
        out.append("]\n");
    } else {
        out.append("Empty\n");
    }
}

std::string ExecutionPlan::to_string() const {
    std::string out;
    fmt_indent(out, 0);
    return out;
}

// Declares this plan's nodes and links them to prev, the node the incoming edge starts from. The
// counter is shared by reference across the whole recursion, so generated fork and arm ids never
// repeat a number within one chart.
void ExecutionPlan::mermaid_nodes(std::string& out, std::uint64_t& counter,
                                  std::optional<std::string_view> prev) const {
    if (const auto* s = std::get_if<Sequence>(&v)) {
        std::optional<std::string_view> before = prev;
        for (std::size_t i = 0; i < s->steps.size(); ++i) {
            // The first step inherits the caller's predecessor; each later step is linked from the
            // first node id of the step before it. When that step has no such id, as with a
            // Parallel, no edge is drawn into the next one.
            if (i > 0) before = s->steps[i - 1].first_node_id();
            s->steps[i].mermaid_nodes(out, counter, before);
        }
    } else if (const auto* p = std::get_if<Parallel>(&v)) {
        // A Parallel has no id of its own, so a generated fork node stands in for it and every
        // branch starts from that node. The string outlives the recursive calls that hold a view
        // of it.
        std::string fork = "fork_" + std::to_string(counter++);
        chart_line(out, fork, "{{fork}}");
        chain_edge(out, prev, fork);
        for (const auto& c : p->branches) c.mermaid_nodes(out, counter, fork);
    } else if (const auto* e = std::get_if<Execute>(&v)) {
        chart_line(out, e->node_id, "[", e->node_id, "]");
        chain_edge(out, prev, e->node_id);
    } else if (const auto* c = std::get_if<Cached>(&v)) {
        chart_line(out, c->node_id, "[/", c->node_id, " cached/]");
        chain_edge(out, prev, c->node_id);
    } else if (const auto* l = std::get_if<Loop>(&v)) {
        // For id "retry" with a limit of 3 the label reads "retry loop max=3"; without a limit the
        // last part is left out.
        std::string label = l->node_id + " loop";
        if (l->max_iterations) label += " max=" + std::to_string(*l->max_iterations);
        chart_line(out, l->node_id, "((", label, "))");
        chain_edge(out, prev, l->node_id);
        l->body->mermaid_nodes(out, counter, l->node_id);
    } else if (const auto* b = std::get_if<Branch>(&v)) {
        chart_line(out, b->node_id, "{{", b->node_id, "}}");
        chain_edge(out, prev, b->node_id);
        for (const auto& arm : b->arms) {
            std::string arm_node = "arm_" + std::to_string(counter++);
            // One statement both draws the labelled edge and declares the arm node, so no separate
            // edge is needed. For branch "b", arm "yes" and counter 0 it is: b -->|yes|
            // arm_0[yes].
            std::string text = b->node_id + " -->|" + arm.name + "| " + arm_node + "[" + arm.name + "]";
            chart_line(out, text);
            arm.plan->mermaid_nodes(out, counter, arm_node);
        }
    } else if (const auto* r = std::get_if<Remote>(&v)) {
        chart_line(out, r->node_id, ">{", r->node_id, " remote: " + r->target.display(), "}]");
        chain_edge(out, prev, r->node_id);
        r->plan->mermaid_nodes(out, counter, r->node_id);
    } else if (const auto* g = std::get_if<Composite>(&v)) {
        // Members form a chain in which each links to the one directly before it, and the first
        // links to the incoming predecessor.
        std::optional<std::string_view> before = prev;
        for (const auto& id : g->node_ids) {
            chart_line(out, id, "[", id, "]");
            chain_edge(out, before, id);
            before = id;
        }
    }
}

// Steps a and b in a Sequence give the header, then a[a], b[b] and a --> b, each on its own line.
// An Empty plan gives the header alone.
std::string ExecutionPlan::to_mermaid() const {
    std::string out = "graph TD\n";
    std::uint64_t counter = 0;
    mermaid_nodes(out, counter, std::nullopt);
    return out;
}

}  // namespace vorn
