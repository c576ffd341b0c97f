// What an error quotes of a peer's value: an excerpt, whatever the value's
// length, with its length said, from both readers and from buffered content;
// and the mask that hides a secret in it applied before the cut.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "protocol/heap_count.hpp"
#include "vorn/wire/debug_text.hpp"
#include "vorn/wire/json_reader.hpp"
#include "vorn/wire/log.hpp"
#include "vorn/wire/msgpack_writer.hpp"
#include "vorn/wire/record.hpp"

namespace vorn::wire {
namespace {

struct Point {
    double x = 0;
    friend bool operator==(const Point&, const Point&) = default;
};
struct Named {
    std::string name;
    friend bool operator==(const Named&, const Named&) = default;
};
struct Empty {
    friend bool operator==(const Empty&, const Empty&) = default;
};
using Shape = std::variant<Named, Empty>;

const Record<Point>& point_record() {
    static const Record<Point> r("Point", {field("x", &Point::x)});
    return r;
}

const Union<Shape>& shape_union() {
    static const Union<Shape> u = Union<Shape>::external(
        "Shape", {Union<Shape>::newtype<Named>("Named", &Named::name), Union<Shape>::unit<Empty>("Empty")});
    return u;
}

std::string json_string(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (static_cast<unsigned char>(c) < 0x20) {
            static constexpr char kHex[] = "0123456789abcdef";
            out.append("\\u00").push_back(kHex[(c >> 4) & 0xf]);
            out.push_back(kHex[c & 0xf]);
        } else {
            out.push_back(c);
        }
    }
    return out + "\"";
}

std::vector<std::uint8_t> msgpack(const std::function<void(MsgPackWriter&)>& write) {
    MsgPackWriter w;
    write(w);
    return w.take();
}

template <typename T>
std::string error_of(const WireResult<T>& r) {
    return r ? std::string("ok") : r.error().message();
}

// Control bytes are what escaping makes longest; a peer may send megabytes of
// them where a number or a name belongs.
TEST(PeerExcerpt, ErrorsQuoteAShortExcerptOfALongValueAndSayItsLength) {
    const std::string control(1 << 20, '\x01');
    const std::string name(1 << 20, 'N');
    const std::string text = "text " + std::string(1 << 20, 'y');
    struct Case {
        const char* what;
        std::function<std::string()> error;
        std::string starts;  // the error's first words, before the excerpt
        std::size_t length;  // the value's length, as the error must say it
    };
    const Case cases[] = {
        {"JSON: a string where a float belongs",
         [&] { return error_of(point_record().from_json("{\"x\":" + json_string(control) + "}")); },
         "invalid type: string \"\\u{1}\\u{1}", control.size()},
        {"JSON: a string in a list of floats",
         [&] {
             // The reader reads a view: its text lives as long as it does.
             const std::string list = "[1.5," + json_string(text) + "]";
             JsonReader r(list);
             return error_of(r.read_f64_list(false));
         },
         "invalid type: string \"text yyy", text.size()},
        {"JSON content: a string where a float belongs",
         [&] {
             auto c = parse_content("{\"x\":" + json_string(control) + "}");
             if (!c) return c.error().message();
             Point p;
             auto read = point_record().read(*c, p);
             return read ? std::string("ok") : read.error().message();
         },
         "invalid type: string \"\\u{1}", control.size()},
        {"JSON: an unknown variant name",
         [&] { return error_of(shape_union().from_json(json_string(name))); }, "unknown variant `NNNN", name.size()},
        {"JSON: an unknown variant as a long key",
         [&] { return error_of(shape_union().from_json("{" + json_string(name) + ":null}")); },
         "unknown variant `NNNN", name.size()},
        {"MessagePack: a string where a float belongs",
         [&] {
             return error_of(point_record().from_msgpack(msgpack([&](MsgPackWriter& w) {
                 w.map_header(1);
                 w.str("x");
                 w.str(control);
             })));
         },
         "invalid type: string \"\\u{1}", control.size()},
        {"MessagePack: an unknown variant name",
         [&] { return error_of(shape_union().from_msgpack(msgpack([&](MsgPackWriter& w) { w.str(name); }))); },
         "unknown variant `NNNN", name.size()},
        {"MessagePack: an unknown variant as a long key",
         [&] {
             return error_of(shape_union().from_msgpack(msgpack([&](MsgPackWriter& w) {
                 w.map_header(1);
                 w.str(name);
                 w.nil();
             })));
         },
         "unknown variant `NNNN", name.size()},
        {"MessagePack: an unknown variant named in bytes",
         [&] {
             const std::vector<std::uint8_t> bytes(name.begin(), name.end());
             return error_of(shape_union().from_msgpack(msgpack([&](MsgPackWriter& w) {
                 w.map_header(1);
                 w.bin(bytes);
                 w.nil();
             })));
         },
         "unknown variant `NNNN", name.size()},
    };
    for (const Case& c : cases) {
        const std::string error = c.error();
        EXPECT_LT(error.size(), 300u) << c.what << ": " << error.substr(0, 300);
        EXPECT_EQ(error.rfind(c.starts, 0), 0u) << c.what << ": " << error.substr(0, 300);
        EXPECT_NE(error.find(" ... (" + std::to_string(c.length) + " bytes in all)"), std::string::npos)
            << c.what << ": " << error.substr(0, 300);
    }
}

// A short value reads whole, as it always did; the cut counts what is
// written, so escapes never make an excerpt longer than its bound, and no
// escape or character is ever split.
TEST(PeerExcerpt, CutsWhatIsWrittenAtACharacterOrEscape) {
    const std::string e_acute = "\xc3\xa9";
    struct Case {
        std::string text;
        Escape how;
        std::size_t max;
        std::string shown;
    };
    const Case cases[] = {
        {"abc", Escape::Debug, 3, "\"abc\""},
        {"abcd", Escape::Debug, 3, "\"abc\" ... (4 bytes in all)"},
        {"a\x01" "b", Escape::Debug, 6, "\"a\\u{1}\" ... (3 bytes in all)"},
        {"a\x01" "b", Escape::Debug, 5, "\"a\" ... (3 bytes in all)"},
        {"ab" + e_acute, Escape::None, 3, "ab ... (4 bytes in all)"},
        {"ab" + e_acute, Escape::None, 4, "ab" + e_acute},
        {"x\xff\xffy", Escape::Log, 6, "x\\xff ... (4 bytes in all)"},
        {"tab\there", Escape::Log, 100, "tab\\there"},
    };
    for (const Case& c : cases) EXPECT_EQ(excerpt(c.text, c.how, c.max), c.shown) << debug_string(c.text);
}

// A lead byte has at most three continuation bytes, so a cut moves at most
// three bytes to reach a character's start: a long run of them (each one an
// invalid character of its own) costs what the excerpt keeps, never what the
// text holds, and a valid character is still never split.
TEST(PeerExcerpt, ARunOfContinuationBytesCostsWhatTheExcerptKeeps) {
    const std::string run(8 << 20, '\x80');
    const std::string grin = "\xf0\x9f\x98\x80";
    const std::string tail = " ... (" + std::to_string(run.size()) + " bytes in all)";
    auto repeated = [](const std::string& s, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += s;
        return out;
    };
    struct Case {
        std::string text;
        Escape how;
        std::size_t max;
        std::string shown;
    };
    const Case cases[] = {
        {run, Escape::Log, 100, repeated("\\x80", 25) + tail},
        {run, Escape::Debug, 100, "\"" + repeated("\\u{fffd}", 12) + "\"" + tail},
        {run, Escape::None, 100, std::string(100, '\x80') + tail},
        {"ab" + run, Escape::Log, 10, "ab\\x80\\x80" + std::string(" ... (") + std::to_string(run.size() + 2) +
                                          " bytes in all)"},
        // A character across the cut is kept whole or left out whole.
        {"ab" + grin + "cd", Escape::None, 3, "ab ... (8 bytes in all)"},
        {"ab" + grin + "cd", Escape::None, 6, "ab" + grin + " ... (8 bytes in all)"},
        {grin + "\x80\x80z", Escape::Log, 4, grin + " ... (7 bytes in all)"},
        {grin + "\x80\x80z", Escape::Log, 12, grin + "\\x80\\x80 ... (7 bytes in all)"},
    };
    for (const Case& c : cases) {
        test::HeapPeak peak;
        const std::string shown = excerpt(c.text, c.how, c.max);
        EXPECT_LT(peak.growth(), 64u << 10) << c.shown;
        EXPECT_EQ(shown, c.shown);
    }
}

// The mask sees the text before it is cut, and as far past the cut as one
// secret can reach: a secret that stands across the cut is hidden whole, and
// one that the mask's window cuts is never shown.
TEST(PeerExcerpt, MasksASecretThatStandsAcrossTheCut) {
    const std::string secret = "s3cr\\et-tok";
    LogMask previous = set_log_mask(LogMask{[&](std::string_view text) {
                                                std::string out(text);
                                                for (std::size_t at; (at = out.find(secret)) != std::string::npos;)
                                                    out.replace(at, secret.size(), "***");
                                                return out;
                                            },
                                            secret.size()});
    for (std::size_t before = 80; before <= 110; ++before) {
        const std::string text = std::string(before, 'a') + secret + std::string(1000, 'b');
        for (Escape how : {Escape::None, Escape::Debug, Escape::Log}) {
            const std::string shown = excerpt(text, how, 100);
            for (std::size_t n = 3; n <= secret.size(); ++n) {
                EXPECT_EQ(shown.find(secret.substr(0, n)), std::string::npos) << before << ": " << shown;
            }
            EXPECT_EQ(shown.find("s3cr\\\\et"), std::string::npos) << before << ": " << shown;
        }
    }
    EXPECT_EQ(log_text("short " + secret + " text"), "short *** text");
    set_log_mask(std::move(previous));
}

}  // namespace
}  // namespace vorn::wire
