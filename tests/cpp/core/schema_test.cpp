/*
 * Checks which schemas count as compatible, how they are displayed, and which schema a value gives
 * its slot. The helpers keep two cases apart that are easily mixed up: an absent shape is open and
 * matches other shapes, while a present but empty shape is a scalar. The VirtualValue tests
 * compare schemas through display(), so they depend on the texts fixed by the display test.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vorn/core/schema.hpp"
#include "vorn/core/virtual_value.hpp"

namespace vorn {
namespace {

Schema f64(std::vector<Dimension> dims) { return Schema{std::move(dims), DataType::F64}; }
// The shape is left unset here; f64({}) instead sets it to a list of no axes.
Schema open(DataType t) { return Schema{std::nullopt, t}; }
Dimension fx(std::uint64_t n) { return Dimension::fixed(n); }
Dimension nm(std::string s) { return Dimension::named(std::move(s)); }

struct CompatCase {
    const char* what;
    Schema a;
    Schema b;
    bool compatible;
};

// Element types must be equal even when both shapes are open. Shapes then need the same number of
// axes, and each pair of axes must match: [batch, 3] fits [32, 3] because a name matches any size,
// but not [32, 4], where 3 meets 4. Each pair is tried both ways round, as the rule must not
// depend on which side is asked.
TEST(SchemaTest, CompatibilityIsSymmetricAndNamedDimensionsMatchAnything) {
    const CompatCase cases[] = {
        {"open shape matches any shape", open(DataType::F64), f64({fx(2)}), true},
        {"dtypes differ", f64({fx(2)}), Schema{std::vector<Dimension>{fx(2)}, DataType::I64}, false},
        {"dtypes differ with open shapes", open(DataType::F64), open(DataType::I64), false},
        {"two scalars", f64({}), f64({}), true},
        {"scalar against one axis", f64({}), f64({fx(1)}), false},
        {"named and fixed against fixed", f64({nm("batch"), fx(3)}), f64({fx(32), fx(3)}), true},
        {"named against named", f64({nm("batch"), fx(3)}), f64({nm("rows"), fx(3)}), true},
        {"different names still match", f64({nm("batch"), fx(3)}), f64({nm("n"), nm("m")}), true},
        {"fixed sizes differ", f64({nm("batch"), fx(3)}), f64({fx(32), fx(4)}), false},
        {"lengths differ", f64({fx(3)}), f64({fx(3), fx(1)}), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.a.is_compatible_with(c.b), c.compatible) << c.what;
        EXPECT_EQ(c.b.is_compatible_with(c.a), c.compatible) << c.what << " (swapped)";
    }
}

TEST(SchemaTest, DisplayTexts) {
    EXPECT_EQ(open(DataType::F64).display(), "f64");
    EXPECT_EQ(open(DataType::Json).display(), "json");
    // The suffix keeps a scalar distinguishable from an open shape, which prints as plain "f64".
    EXPECT_EQ(f64({}).display(), "f64 (scalar)");
    EXPECT_EQ(f64({fx(3), fx(4)}).display(), "f64[3, 4]");
    EXPECT_EQ((Schema{std::vector<Dimension>{nm("batch"), fx(128)}, DataType::F32}).display(), "f32[batch, 128]");
    EXPECT_EQ(f64({nm(""), fx(3)}).display(), "f64[, 3]");
    const char* names[] = {"f64", "f32", "i64", "bool", "str", "bytes", "json"};
    // The names must stand in the enumerators' numeric order, because the loop casts 0 to 6 to
    // DataType. Wrapping the name in std::string makes the check compare characters and not
    // addresses.
    for (int i = 0; i < 7; ++i) EXPECT_EQ(data_type_name(static_cast<DataType>(i)), std::string(names[i]));
}

// A tensor passes on its shape, and no axes make a scalar. The empty value has no shape to give
// and ends up as open f64.
TEST(VirtualValueTest, MaterializedInfersTheSchema) {
    struct Case {
        Value value;
        const char* schema;
    };
    const Case cases[] = {
        {Value::tensor({1, 2, 3, 4, 5, 6}, {2, 3}), "f64[2, 3]"},
        {Value::tensor({7}, {}), "f64 (scalar)"},
        {Value::json(wire::JsonObject{{"a", 1}}), "json"},
        {Value::bytes({1, 2}), "bytes"},
        {Value::empty(), "f64"},
    };
    for (const auto& c : cases) {
        VirtualValue vv = VirtualValue::materialized(c.value);
        ASSERT_TRUE(vv.is_materialized());
        EXPECT_EQ(vv.schema().display(), c.schema);
        ASSERT_NE(vv.value(), nullptr);
        EXPECT_EQ(*vv.value(), c.value);
    }
}

// The three other slot kinds give a null pointer, so callers must test value() before using it.
// The cached slot still answers for its schema without the data.
TEST(VirtualValueTest, OnlyMaterializedSlotsHoldAValue) {
    VirtualValue cached = VirtualValue::cached(open(DataType::Json), CacheKey::hash_data("x"));
    EXPECT_TRUE(cached.is_cached());
    EXPECT_EQ(cached.value(), nullptr);
    EXPECT_EQ(cached.schema().display(), "json");
    VirtualValue streamed{VirtualValue::Streamed{"s1", f64({})}};
    EXPECT_EQ(streamed.value(), nullptr);
    VirtualValue remote{VirtualValue::Remote{"w1", f64({})}};
    EXPECT_EQ(remote.value(), nullptr);
}

}  // namespace
}  // namespace vorn
