// The estimate of what decoding a value builds, taken from its bytes before
// they are decoded: never below what the decoded value holds or its stored
// text takes (a server sets that much memory aside first), and for a tensor
// near what it holds (an estimate far above it would refuse uploads the
// worker can take).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "vorn/core/decode_estimate.hpp"
#include "vorn/core/value_json.hpp"
#include "vorn/core/value_msgpack.hpp"
#include "vorn/wire/json_reader.hpp"
#include "vorn/wire/json_writer.hpp"

namespace vorn {
namespace {

std::string bytes_of(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

std::vector<double> floats(std::size_t n) {
    std::vector<double> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = 0.1 + static_cast<double>(i) / 7.0;
    return out;
}

// ["Tensor", [[n small integers], [n]]] in MessagePack: a byte each.
std::string small_integer_tensor(std::size_t n) {
    std::string out = "\x92\xa6Tensor\x92\xdd";
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xff));
    for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<char>(i % 100));
    out += "\x91\xcd";
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xff));
    return out;
}

Value decoded(const std::string& body) {
    const std::span bytes(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
    if (auto v = value_from_msgpack(bytes)) return std::move(*v);
    auto v = value_from_json_text(body);
    EXPECT_TRUE(v) << v.error().message();
    return v ? std::move(*v) : Value::empty();
}

TEST(DecodeEstimate, CoversWhatTheDecodedValueAndItsTextHold) {
    struct Case {
        const char* name;
        std::string body;
        double tight;  // the estimate is at most this many times what the value holds (0: not checked)
    };
    wire::JsonArray rows;
    for (int i = 0; i < 2000; ++i) {
        rows.push_back(wire::JsonObject{{"id", i}, {"name", std::string(i % 40, 'n')}, {"x", 0.5 * i}});
    }
    wire::JsonArray zeros(20000, wire::Json(0));
    std::string controls(5000, '\x01');
    std::string zero_tensor = R"({"type":"Tensor","data":{"values":[)";
    for (int i = 0; i < 20000; ++i) zero_tensor += i ? ",0" : "0";
    zero_tensor += R"(],"shape":[20000]}})";
    const std::vector<Case> cases = {
        {"JSON tensor of floats", value_to_json_text(Value::tensor(floats(20000), {20000})), 3.1},
        {"JSON tensor of zeros", zero_tensor, 3.1},
        {"JSON tensor with its content first",
         R"({"data":{"shape":[3],"values":[1.5,2,null]},"type":"Tensor"})", 0},
        {"JSON document of rows", value_to_json_text(Value::json(rows)), 0},
        {"MessagePack tensor of floats", bytes_of(value_to_msgpack(Value::tensor(floats(20000), {20000}))), 1.1},
        {"MessagePack tensor of small integers", small_integer_tensor(20000), 1.1},
        {"MessagePack keyed tensor",
         bytes_of(value_to_msgpack(Value::tensor(floats(5000), {5000}), wire::MsgPackLayout::Keyed)), 1.1},
        {"MessagePack bytes", bytes_of(value_to_msgpack(Value::bytes(Bytes(30000, 7)))), 0},
        {"MessagePack document of zeros", bytes_of(value_to_msgpack(Value::json(zeros))), 0},
        {"MessagePack document of rows", bytes_of(value_to_msgpack(Value::json(rows))), 0},
        {"MessagePack string to escape", bytes_of(value_to_msgpack(Value::json(wire::Json(controls)))), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DecodeEstimate e = estimate_value_decode(c.body);
        const Value v = decoded(c.body);
        EXPECT_GE(e.decoding, held_bytes(v));
        EXPECT_GE(e.text, value_to_json_text(v).size());
        if (c.tight > 0) {
            EXPECT_LE(static_cast<double>(e.decoding), c.tight * static_cast<double>(held_bytes(v)));
        }
    }
}

// Bytes that are no value are estimated as far as a reader would get, and
// a length header alone sets nothing aside.
TEST(DecodeEstimate, BytesThatAreNoValueCostLittle) {
    const std::vector<std::string> bodies = {
        "", "\xdd\xff\xff\xff\xff", "\x92\xa6Tensor\xdd\xff\xff\xff\xff\x01", std::string(1000, '['),
        "{\"type\":\"Tensor\",\"data\":{\"values\":[1,2", "not a value at all", "\xc1\xc1\xc1",
    };
    for (const std::string& body : bodies) {
        SCOPED_TRACE(body.substr(0, 20));
        const DecodeEstimate e = estimate_value_decode(body);
        EXPECT_LE(e.decoding, 1000 * 700U);
        EXPECT_LE(e.text, 1000 * 20U);
    }
}

// A record that holds values anywhere is estimated as its fields may be
// read: never below what the same items hold as a document.
TEST(DecodeEstimate, AMessageCostsAtLeastItsItemsAsADocument) {
    wire::JsonArray zeros(20000, wire::Json(0));
    const std::string as_msgpack = bytes_of(value_to_msgpack(Value::json(zeros)));
    const std::string as_json = value_to_json_text(Value::json(zeros));
    EXPECT_GE(estimate_message_decode(as_msgpack, true).decoding, held_bytes(decoded(as_msgpack)));
    EXPECT_GE(estimate_message_decode(as_json, false).decoding, held_bytes(decoded(as_json)));
}

// A string read from JSON text is priced at its text's length when it is
// written again, escapes and all: no spelling a peer may use, of any class
// of character, is written longer by the writer than it was read.
TEST(DecodeEstimate, NoJsonSpellingIsWrittenAgainLonger) {
    const std::vector<std::string> spellings = {
        // Plain, and the short escapes.
        "a", "\\\"", "\\\\", "\\/", "\\b", "\\f", "\\n", "\\r", "\\t",
        // \u escapes of control bytes, of ASCII, and beyond it (a pair too).
        "\\u0000", "\\u0001", "\\u001f", "\\u0022", "\\u005c", "\\u0041", "\\u007f", "\\u00e9", "\\u07ff",
        "\\u4e2d", "\\uffff", "\\ud83d\\ude00",
        // Raw bytes: DEL, and UTF-8 of two, three and four bytes.
        "\x7f", "\xc3\xa9", "\xe4\xb8\xad", "\xf0\x9f\x98\x80",
    };
    for (const std::string& spelling : spellings) {
        SCOPED_TRACE(spelling);
        const std::string text = "\"" + spelling + "\"";
        auto read = wire::parse_json(text);
        ASSERT_TRUE(read) << read.error().message();
        EXPECT_LE(wire::to_text(*read).size(), text.size());
    }
}

}  // namespace
}  // namespace vorn
