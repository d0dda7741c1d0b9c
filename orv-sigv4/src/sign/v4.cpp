#include "orv_sigv4/sign/v4.hpp"

#include <orv_lc/digest.h>
#include <orv_lc/hmac.h>
#include <orv_lc/sha.h>

#include "orv_kestro_types/wiping_text.hpp"

namespace orv_sigv4::sign::v4 {
namespace {

using Mac = std::array<std::uint8_t, 32>;

/// HMAC-SHA-256; a key longer than the block is hashed first (done inside the library).
void hmac_sha256(const void* key, std::size_t key_len, std::string_view data, Mac& out) {
    unsigned int out_len = 0;
    if (orv_lc::hmac_oneshot(orv_lc::digest_sha256(), key, key_len,
                             reinterpret_cast<const std::uint8_t*>(data.data()), data.size(), out.data(),
                             &out_len) == nullptr) {
        orv_kestro_types::fatal("HMAC-SHA-256 failed");
    }
}

struct UtcParts {
    long long year;
    unsigned month, day, hour, minute, second;
};

UtcParts to_utc(SystemTime time) {
    using namespace std::chrono;
    const auto secs = floor<seconds>(time);
    const auto day = floor<days>(secs);
    const year_month_day ymd{day};
    const hh_mm_ss<seconds> tod{secs - day};
    return {static_cast<int>(ymd.year()),
            static_cast<unsigned>(ymd.month()),
            static_cast<unsigned>(ymd.day()),
            static_cast<unsigned>(tod.hours().count()),
            static_cast<unsigned>(tod.minutes().count()),
            static_cast<unsigned>(tod.seconds().count())};
}

void two_digits(std::string& out, unsigned v) {
    out.push_back(static_cast<char>('0' + v / 10));
    out.push_back(static_cast<char>('0' + v % 10));
}

void write_date(std::string& out, const UtcParts& p) {
    std::string year = std::to_string(p.year < 0 ? -p.year : p.year);
    if (year.size() < 4) year.insert(0, 4 - year.size(), '0');
    if (p.year < 0) out.push_back('-');
    out.append(year);
    two_digits(out, p.month);
    two_digits(out, p.day);
}

}  // namespace

SigningKey::~SigningKey() { orv_kestro_types::secure_wipe(bytes_.data(), bytes_.size()); }

SigningKey generate_signing_key(std::string_view secret, SystemTime time, std::string_view region,
                                std::string_view name) {
    // "ORV4" + secret lives in a wiping buffer; each chained key is wiped once used.
    orv_kestro_types::WipingText k_secret("ORV4");
    k_secret.append(secret);
    Mac a{}, b{};
    hmac_sha256(k_secret.expose().data(), k_secret.size(), format_date(time), a);
    k_secret.clear();
    hmac_sha256(a.data(), a.size(), region, b);
    hmac_sha256(b.data(), b.size(), name, a);
    hmac_sha256(a.data(), a.size(), "orv4_request", b);
    SigningKey key(b);
    orv_kestro_types::secure_wipe(a.data(), a.size());
    orv_kestro_types::secure_wipe(b.data(), b.size());
    return key;
}

std::string calculate_signature(const SigningKey& key, std::string_view string_to_sign) {
    Mac mac{};
    hmac_sha256(key.bytes().data(), key.bytes().size(), string_to_sign, mac);
    return hex_lower(mac.data(), mac.size());
}

std::string format_date(SystemTime time) {
    std::string out;
    write_date(out, to_utc(time));
    return out;
}

std::string format_date_time(SystemTime time) {
    const UtcParts p = to_utc(time);
    std::string out;
    write_date(out, p);
    out.push_back('T');
    two_digits(out, p.hour);
    two_digits(out, p.minute);
    two_digits(out, p.second);
    out.push_back('Z');
    return out;
}

std::string hex_lower(const std::uint8_t* data, std::size_t len) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2);
    for (std::size_t i = 0; i < len; ++i) {
        out.push_back(kDigits[data[i] >> 4]);
        out.push_back(kDigits[data[i] & 0x0f]);
    }
    return out;
}

std::string sha256_hex_string(std::string_view bytes) {
    std::uint8_t digest[32];
    orv_lc::sha256_oneshot(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), digest);
    return hex_lower(digest, sizeof digest);
}

}  // namespace orv_sigv4::sign::v4
