/*
 * Checks the display names of the filter and cache enums, the debug text of RemoteTarget, and what
 * a filter gets without asking for it. Doubler overrides only the required operations, so the last
 * two tests see the defaults of Filter and FilterMeta through it.
 */
#include <gtest/gtest.h>

#include <string>

#include "vorn/core/cache_store.hpp"
#include "vorn/core/filter.hpp"

namespace vorn {
namespace {

TEST(FilterDisplayTest, KindAndTierNames) {
    EXPECT_STREQ(filter_kind_name(FilterKind::Stateless), "Stateless");
    EXPECT_STREQ(filter_kind_name(FilterKind::Trainable), "Trainable");
    EXPECT_STREQ(filter_kind_name(FilterKind::Opaque), "Opaque");
    EXPECT_STREQ(cache_tier_name(CacheTier::Memory), "Memory");
    EXPECT_STREQ(cache_tier_name(CacheTier::Local), "Local");
    EXPECT_STREQ(cache_tier_name(CacheTier::Remote), "Remote");
}

TEST(FilterDisplayTest, RemoteTargetShowsItsTextAsADebugString) {
    struct Case {
        RemoteTarget target;
        const char* text;
    };
    const Case cases[] = {
        {RemoteTarget::worker_id("w1"), "WorkerId(\"w1\")"},
        {RemoteTarget::tag("gpu"), "Tag(\"gpu\")"},
        {RemoteTarget::tag(""), "Tag(\"\")"},
        {RemoteTarget::tag("a\"b\\c"), "Tag(\"a\\\"b\\\\c\")"},
        {RemoteTarget::worker_id(std::string("t\tr\rn\nz\0", 8)), "WorkerId(\"t\\tr\\rn\\nz\\0\")"},
        {RemoteTarget::tag("\x01" "caf\xc3\xa9"), "Tag(\"\\u{1}caf\xc3\xa9\")"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.target.display(), c.text);
}

// A filter that provides only the required operations.
class Doubler : public Filter {
public:
    Hash32 config_hash() const override { return CacheKey::from_parts({"Doubler"}).bytes(); }
    Result<Value> fit(const Value&, const Value*) override { return Value::empty(); }
    Result<Value> forward(const Value& x, const Value&) override {
        // The input is const, so the doubling works on a copy.
        Tensor t = x.as_tensor();
        for (double& d : t.values) d *= 2;
        return Value(std::move(t));
    }
    // Naming just this field leaves the others at their defaults, which
    // MetaDefaultsDeclareAPlainCacheableStage relies on.
    FilterMeta meta() const override { return FilterMeta{.name = "Doubler"}; }
};

TEST(FilterTest, GroupFitIsAbsentUnlessImplemented) {
    FilterPtr f = std::make_shared<Doubler>();
    Value x = Value::tensor({1, 2}, {2});
    // The false result is how a caller learns that the filter has no group fit.
    EXPECT_FALSE(f->composite_fit({"a", "b"}, x, nullptr));
    auto y = f->forward(x, Value::empty());
    ASSERT_TRUE(y);
    EXPECT_EQ(y->as_tensor().values, (std::vector<double>{2, 4}));
}

TEST(FilterTest, MetaDefaultsDeclareAPlainCacheableStage) {
    FilterMeta m = Doubler().meta();
    EXPECT_EQ(m.name, "Doubler");
    EXPECT_TRUE(m.cacheable);
    EXPECT_FALSE(m.differentiable);
    EXPECT_EQ(m.kind, FilterKind::Stateless);
    EXPECT_EQ(m.stream_mode, StreamMode::independent());
    EXPECT_FALSE(m.target);
    EXPECT_FALSE(m.input_schema);
    EXPECT_FALSE(m.output_schema);
}

}  // namespace
}  // namespace vorn
