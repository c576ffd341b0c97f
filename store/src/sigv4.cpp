/*
 * Signs HTTP requests with AWS Signature Version 4 and returns the headers that carry the
 * signature. sign_v4 settles the header list first, writes the canonical request from it, hashes
 * that into the string to sign, and signs the string with a key derived step by step from the
 * secret. No state is kept between calls. Date header, credential scope and key all come from the
 * one time in the scope, because a server that recomputes the signature needs them to agree.
 */
#include "vorn/store/sigv4.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <ctime>

namespace vorn::store {

namespace {

constexpr char kHexLower[] = "0123456789abcdef";
constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";

using Digest = std::array<unsigned char, 32>;

// Writes the high half of each byte first, so the byte 0x0a becomes "0a" and keeps its leading
// zero.
std::string to_hex(const unsigned char* data, std::size_t n) {
    std::string out;
    out.reserve(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(kHexLower[data[i] >> 4]);
        out.push_back(kHexLower[data[i] & 0xf]);
    }
    return out;
}

Digest hmac(std::string_view key, std::string_view msg) {
    Digest out{};
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), out.data(), &len);
    return out;
}

// The view borrows the digest's raw bytes, so the digest must outlive it. The key chain in sign_v4
// needs these 32 bytes, not their hex text.
std::string_view as_view(const Digest& d) { return {reinterpret_cast<const char*>(d.data()), d.size()}; }

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        // Folds ASCII letters only, whatever the locale; other bytes pass unchanged.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Trims both ends and folds runs of spaces and tabs into one space.
std::string trim_all(std::string_view v) {
    std::string out;
    bool pending_space = false;
    for (char c : v) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            // Whitespace is only noted here and written before the next other character. Leading
            // blanks are dropped because out is still empty, trailing ones because nothing
            // follows: "  a \t b " gives "a b".
            pending_space = !out.empty();
            continue;
        }
        if (pending_space) out.push_back(' ');
        pending_space = false;
        out.push_back(c);
    }
    return out;
}

std::string date_stamp(std::chrono::system_clock::time_point t) { return amz_date(t).substr(0, 8); }

// These four parts, in this order, are also what sign_v4 feeds into its key chain; change both
// together.
std::string credential_scope(const SigV4Scope& scope) {
    return date_stamp(scope.time) + "/" + scope.region + "/" + scope.service + "/aws4_request";
}

// Every signed header, lower-cased and sorted by name; repeated names are
// joined with commas in request order, values trimmed.
std::vector<HttpHeader> canonical_headers(const SigV4Request& req, const std::string& date) {
    std::vector<HttpHeader> all;
    all.push_back({"host", trim_all(req.host)});
    for (const auto& h : req.headers) {
        std::string name = lower(h.name);
        // These names are either added by this function or, for authorization, made from the
        // signature itself. Letting a caller's copy through would join it with ours, as in
        // "host:a,b".
        if (name == "host" || name == "x-amz-date" || name == "authorization") continue;
        // Without the flag, a caller's own x-amz-content-sha256 is signed like other headers.
        if (req.add_content_sha256_header && name == "x-amz-content-sha256") continue;
        all.push_back({std::move(name), trim_all(h.value)});
    }
    all.push_back({"x-amz-date", date});
    if (req.add_content_sha256_header) all.push_back({"x-amz-content-sha256", req.payload_hash});
    // Sorting puts equal names side by side, so the merge below need only look at the last entry.
    // It must be stable: "X-B: 1" then "x-b: 2" has to give "1,2", not "2,1".
    std::stable_sort(all.begin(), all.end(), [](const HttpHeader& a, const HttpHeader& b) { return a.name < b.name; });
    std::vector<HttpHeader> merged;
    for (auto& h : all) {
        if (!merged.empty() && merged.back().name == h.name) {
            merged.back().value += "," + h.value;
        } else {
            merged.push_back(std::move(h));
        }
    }
    return merged;
}

// Gives, for example, "host;x-amz-date". The canonical request and the Authorization header must
// both get it from the same list.
std::string signed_header_names(const std::vector<HttpHeader>& headers) {
    std::string out;
    for (const auto& h : headers) {
        if (!out.empty()) out.push_back(';');
        out += h.name;
    }
    return out;
}

// The canonical request enters only as its hash, on the last of four lines.
std::string string_to_sign_from(const std::string& canonical, const SigV4Scope& scope) {
    std::string out(kAlgorithm);
    out += "\n" + amz_date(scope.time) + "\n" + credential_scope(scope) + "\n" + sha256_hex(canonical);
    return out;
}

}  // namespace

std::string amz_date(std::chrono::system_clock::time_point t) {
    std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    // UTC, not local time. Fractions of a second are lost, and a four-digit year gives 16
    // characters, well within the buffer.
    gmtime_r(&secs, &tm);
    char buf[32];
    std::size_t n = std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
    return std::string(buf, n);
}

std::string sha256_hex(std::string_view data) {
    Digest d{};
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), d.data(), &len, EVP_sha256(), nullptr);
    return to_hex(d.data(), d.size());
}

// Works byte by byte, so a two-byte UTF-8 character becomes two escapes. "a/b c" gives "a/b%20c"
// with keep_slash and "a%2Fb%20c" without. A "%" is escaped too, so text already encoded would be
// encoded twice.
std::string uri_encode(std::string_view text, bool keep_slash) {
    static constexpr char kHexUpper[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        // Plain char may be signed; a byte above 0x7f would then give a negative index into
        // kHexUpper.
        auto c = static_cast<unsigned char>(ch);
        bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '_' || c == '~';
        if (unreserved || (keep_slash && c == '/')) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(kHexUpper[c >> 4]);
            out.push_back(kHexUpper[c & 0xf]);
        }
    }
    return out;
}

std::string canonical_request(const SigV4Request& req, const std::vector<HttpHeader>& signed_headers) {
    std::vector<std::pair<std::string, std::string>> query;
    query.reserve(req.query.size());
    for (const auto& [k, v] : req.query) query.emplace_back(uri_encode(k, false), uri_encode(v, false));
    // Sorted after encoding, as the order is that of the encoded text: by name, then by value for
    // repeated names.
    std::sort(query.begin(), query.end());

    std::string out = req.method + "\n";
    // The path is taken as already encoded and is not encoded again here.
    out += req.encoded_path.empty() ? "/" : req.encoded_path;
    out += "\n";
    for (std::size_t i = 0; i < query.size(); ++i) {
        if (i) out.push_back('&');
        // The "=" is written even for an empty value: "acl" becomes "acl=".
        out += query[i].first + "=" + query[i].second;
    }
    out += "\n";
    for (const auto& h : signed_headers) out += h.name + ":" + h.value + "\n";
    // Each header line already ends in a newline, so this one leaves the blank line that closes
    // the header block.
    out += "\n" + signed_header_names(signed_headers) + "\n" + req.payload_hash;
    return out;
}

// Follows the same steps as sign_v4 up to the signature and needs no credentials.
std::string string_to_sign(const SigV4Request& req, const SigV4Scope& scope) {
    return string_to_sign_from(canonical_request(req, canonical_headers(req, amz_date(scope.time))), scope);
}

std::vector<HttpHeader> sign_v4(const SigV4Request& req, const S3Credentials& creds, const SigV4Scope& scope) {
    const std::string date = amz_date(scope.time);
    const auto headers = canonical_headers(req, date);
    const std::string to_sign = string_to_sign_from(canonical_request(req, headers), scope);

    // Each digest is the key for the next step, so the final key holds for one day, region and
    // service only. The order of the steps is part of the scheme.
    const Digest k_date = hmac("AWS4" + creds.secret_key(), date_stamp(scope.time));
    const Digest k_region = hmac(as_view(k_date), scope.region);
    const Digest k_service = hmac(as_view(k_region), scope.service);
    const Digest k_signing = hmac(as_view(k_service), "aws4_request");
    const Digest sig = hmac(as_view(k_signing), to_sign);

    std::string auth(kAlgorithm);
    auth += " Credential=" + creds.access_key() + "/" + credential_scope(scope);
    auth += ", SignedHeaders=" + signed_header_names(headers);
    auth += ", Signature=" + to_hex(sig.data(), sig.size());

    std::vector<HttpHeader> out;
    // Only headers made here are returned. The host and the request's other signed headers must be
    // sent by the caller with the values that were signed.
    out.push_back({"x-amz-date", date});
    if (req.add_content_sha256_header) out.push_back({"x-amz-content-sha256", req.payload_hash});
    out.push_back({"Authorization", std::move(auth)});
    return out;
}

}  // namespace vorn::store
