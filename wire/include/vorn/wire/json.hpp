// The JSON document model: null, booleans, three number kinds (unsigned,
// negative, 64-bit float), strings, arrays and objects whose members are kept
// sorted by the UTF-8 bytes of their keys, one value per key.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vorn::wire {

class Json;

using JsonArray = std::vector<Json>;

// Object members ordered by key bytes; setting an existing key replaces its value.
class JsonObject {
public:
    using Member = std::pair<std::string, Json>;
    using const_iterator = std::vector<Member>::const_iterator;
    using iterator = std::vector<Member>::iterator;

    JsonObject() = default;
    JsonObject(std::initializer_list<Member> members);

    // Builds an object from members in any order; for a repeated key the last one wins.
    static JsonObject from_members(std::vector<Member> members);

    void set(std::string key, Json value);
    const Json* find(std::string_view key) const;
    Json* find(std::string_view key);
    bool erase(std::string_view key);

    // Defined below Json: the count needs the member type complete.
    std::size_t size() const;
    bool empty() const;
    const_iterator begin() const { return members_.begin(); }
    const_iterator end() const { return members_.end(); }
    iterator begin() { return members_.begin(); }
    iterator end() { return members_.end(); }

    friend bool operator==(const JsonObject&, const JsonObject&);

private:
    std::vector<Member> members_;
};

class Json {
public:
    enum class Kind : std::uint8_t { Null, Bool, Unsigned, Negative, Float, String, Array, Object };

    Json() = default;
    Json(std::nullptr_t) {}
    Json(bool b) : v_(b) {}
    // Integers keep their kind by sign: non-negative ones are unsigned.
    template <std::signed_integral T>
    Json(T i) {
        if (i >= 0) v_ = static_cast<std::uint64_t>(i); else v_ = static_cast<std::int64_t>(i);
    }
    template <std::unsigned_integral T>
        requires(!std::same_as<T, bool>)
    Json(T u) : v_(static_cast<std::uint64_t>(u)) {}
    Json(double d) : v_(d) {}
    Json(const char* s) : v_(std::string(s)) {}
    Json(std::string s) : v_(std::move(s)) {}
    Json(std::string_view s) : v_(std::string(s)) {}
    Json(JsonArray a) : v_(std::move(a)) {}
    Json(JsonObject o) : v_(std::move(o)) {}

    Kind kind() const { return static_cast<Kind>(v_.index()); }
    bool is_null() const { return kind() == Kind::Null; }
    bool is_bool() const { return kind() == Kind::Bool; }
    bool is_unsigned() const { return kind() == Kind::Unsigned; }
    bool is_negative() const { return kind() == Kind::Negative; }
    bool is_integer() const { return is_unsigned() || is_negative(); }
    bool is_float() const { return kind() == Kind::Float; }
    bool is_number() const { return is_integer() || is_float(); }
    bool is_string() const { return kind() == Kind::String; }
    bool is_array() const { return kind() == Kind::Array; }
    bool is_object() const { return kind() == Kind::Object; }

    bool as_bool() const { return std::get<bool>(v_); }
    std::uint64_t as_unsigned() const { return std::get<std::uint64_t>(v_); }
    std::int64_t as_negative() const { return std::get<std::int64_t>(v_); }
    double as_float() const { return std::get<double>(v_); }
    // Any number as the nearest 64-bit float.
    double to_f64() const;
    const std::string& as_string() const { return std::get<std::string>(v_); }
    std::string& as_string() { return std::get<std::string>(v_); }
    const JsonArray& as_array() const { return std::get<JsonArray>(v_); }
    JsonArray& as_array() { return std::get<JsonArray>(v_); }
    const JsonObject& as_object() const { return std::get<JsonObject>(v_); }
    JsonObject& as_object() { return std::get<JsonObject>(v_); }

    // Member lookup on an object; null for anything else or an absent key.
    const Json* get(std::string_view key) const;

    friend bool operator==(const Json&, const Json&);

private:
    std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, JsonArray, JsonObject> v_;
};

inline std::size_t JsonObject::size() const { return members_.size(); }
inline bool JsonObject::empty() const { return members_.empty(); }

}  // namespace vorn::wire
