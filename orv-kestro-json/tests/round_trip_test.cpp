// Property: whatever the writer produces reads back, token by token, as the value that was written.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>

#include "orv_kestro_json/deserialize.hpp"
#include "orv_kestro_json/serialize.hpp"
#include "orv_kestro_types/utf8_encode.hpp"

namespace orv_kestro_json {
namespace {

using orv_kestro_types::Number;
using namespace deserialize;
using namespace serialize;

// A JSON document as a tree. Only the field that belongs to kind is filled and the others keep
// their defaults, which lets operator== compare them all without looking at kind first.
struct Value {
    enum Kind { Null, Bool, Num, Str, Arr, Obj } kind = Null;
    bool b = false;
    Number n = Number::pos_int(0);
    std::string s;
    std::vector<Value> items;
    std::vector<std::pair<std::string, Value>> members;  // duplicates allowed, order kept

    bool operator==(const Value& o) const {
        if (kind != o.kind || b != o.b || s != o.s || items != o.items || members != o.members) return false;
        if (kind != Num) return true;
        // Floats are compared by bits because 0.0 == -0.0 holds, so a lost sign would otherwise go
        // unnoticed.
        if (n.is_float() && o.n.is_float()) {
            return std::bit_cast<std::uint64_t>(n.to_f64_lossy()) ==
                   std::bit_cast<std::uint64_t>(o.n.to_f64_lossy());
        }
        return n == o.n;
    }
};

// Draws random documents from one generator, so each call moves the state on and changes what
// later calls return.
class Gen {
public:
    explicit Gen(std::uint64_t seed) : rng_(seed) {}

    std::string text() {
        std::string out;
        const int len = static_cast<int>(rng_() % 12);
        for (int i = 0; i < len; ++i) {
            std::uint32_t cp;
            switch (rng_() % 5) {
                case 0:
                    cp = static_cast<std::uint32_t>(rng_() % 0x20);
                    break;  // controls
                case 1:
                    // Indexes 0 to 4 pick quote, backslash, slash, a or b, and never the literal's
                    // terminating NUL.
                    cp = "\"\\/ab"[rng_() % 5];
                    break;
                case 2:
                    cp = 0x80 + static_cast<std::uint32_t>(rng_() % 0x780);
                    break;
                case 3:
                    // Covers 0x800 to 0xFFFF, the three-byte range. Surrogates inside it are no
                    // characters of their own and have no valid UTF-8 form, so they are replaced
                    // by 0xE000.
                    cp = 0x800 + static_cast<std::uint32_t>(rng_() % 0xF800);
                    if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xE000;
                    break;
                default:
                    cp = 0x10000 + static_cast<std::uint32_t>(rng_() % 0x100000);
                    break;
            }
            orv_kestro_types::append_utf8(out, cp);
        }
        return out;
    }

    Number number() {
        switch (rng_() % 3) {
            case 0:
                // The random shift of 0 to 63 spreads the values over all magnitudes; without it
                // nearly all would be close to 64 bits long.
                return Number::pos_int(rng_() >> (rng_() % 64));
            case 1:
                // Shifting right by one first keeps the value within 2^63 - 1, so the cast and the
                // subtraction cannot overflow: 0 gives -1 and 2^63 - 1 gives the smallest int64.
                return Number::neg_int(-1 - static_cast<std::int64_t>((rng_() >> 1) >> (rng_() % 63)));
            default: {
                double f;
                // Random bit patterns also reach subnormals and negative zero. NaN and infinities
                // are drawn again, because the writer turns them into strings and they would read
                // back as Str.
                do f = std::bit_cast<double>(rng_());
                while (!std::isfinite(f));
                return Number::float_(f);
            }
        }
    }

    Value value(int depth) {
        Value v;
        // Relies on the order of Kind: from depth 4 on, only 0 to 3 (Null to Str) can be picked,
        // which ends the recursion.
        const unsigned pick = static_cast<unsigned>(rng_() % (depth > 3 ? 4 : 6));
        v.kind = static_cast<Value::Kind>(pick);
        switch (v.kind) {
            case Value::Bool:
                v.b = rng_() & 1;
                break;
            case Value::Num:
                v.n = number();
                break;
            case Value::Str:
                v.s = text();
                break;
            case Value::Arr:
                for (int i = rng_() % 4; i > 0; --i) v.items.push_back(value(depth + 1));
                break;
            case Value::Obj:
                // The order in which the two arguments are evaluated is unspecified, so the same
                // seed may give different documents with another compiler.
                for (int i = rng_() % 4; i > 0; --i) v.members.emplace_back(text(), value(depth + 1));
                break;
            default:
                break;
        }
        return v;
    }

private:
    std::mt19937_64 rng_;
};

void write(JsonValueWriter w, const Value& v) {
    switch (v.kind) {
        case Value::Null:
            w.null();
            break;
        case Value::Bool:
            w.boolean(v.b);
            break;
        case Value::Num:
            w.number(v.n);
            break;
        case Value::Str:
            w.string(v.s);
            break;
        case Value::Arr: {
            auto a = w.start_array();
            // Each item gets its own writer from a.value(), and the recursive call completes that
            // item before the next one is started.
            for (const auto& item : v.items) write(a.value(), item);
            a.finish();
            break;
        }
        case Value::Obj: {
            auto o = w.start_object();
            for (const auto& [k, item] : v.members) write(o.key(k), item);
            o.finish();
            break;
        }
    }
}

// Token text is still escaped. A failure is recorded with EXPECT, since ASSERT cannot be used in a
// function that returns a value, and an empty string is returned.
std::string unescaped(EscapedStr s) {
    auto text = s.to_unescaped();
    EXPECT_TRUE(text.has_value());
    return text ? std::move(*text).into_owned() : std::string();
}

// Rebuilds the value that starts with t, which the caller has already taken from tokens. For an
// array or object it consumes everything up to and including the matching end token, so the caller
// continues right after the value.
Value read(PeekableTokens& tokens, const JsonToken& t) {
    Value v;
    switch (t.kind) {
        case JsonToken::Kind::ValueNull:
            break;
        case JsonToken::Kind::ValueBool:
            v.kind = Value::Bool;
            v.b = t.boolean;
            break;
        case JsonToken::Kind::ValueNumber:
            v.kind = Value::Num;
            v.n = t.number;
            break;
        case JsonToken::Kind::ValueString:
            v.kind = Value::Str;
            v.s = unescaped(t.text);
            break;
        case JsonToken::Kind::StartArray:
            v.kind = Value::Arr;
            for (;;) {
                auto next = tokens.next();
                EXPECT_TRUE(next.has_value() && next->has_value());
                // The outer check catches a read error, the inner one the end of input. EXPECT
                // does not stop the function, so this break prevents dereferencing an empty result
                // and looping forever.
                if (!next || !*next || (*next)->kind == JsonToken::Kind::EndArray) break;
                v.items.push_back(read(tokens, **next));
            }
            break;
        case JsonToken::Kind::StartObject:
            v.kind = Value::Obj;
            for (;;) {
                auto key = tokens.next();
                EXPECT_TRUE(key.has_value() && key->has_value());
                if (!key || !*key || (*key)->kind == JsonToken::Kind::EndObject) break;
                auto item = tokens.next();
                EXPECT_TRUE(item.has_value() && item->has_value());
                if (!item || !*item) break;
                // Either argument may be evaluated first: the key token is already taken, and
                // unescaped() takes none from the stream.
                v.members.emplace_back(unescaped((*key)->text), read(tokens, **item));
            }
            break;
        default:
            ADD_FAILURE() << "unexpected token " << t.debug();
    }
    return v;
}

TEST(JsonRoundTrip, WriterOutputReadsBackAsTheSameValue) {
    Gen gen(20240229);
    for (int i = 0; i < 3000; ++i) {
        const Value original = gen.value(0);
        std::string out;
        write(JsonValueWriter(out), original);
        PeekableTokens tokens(out);
        auto first = tokens.next();
        ASSERT_TRUE(first.has_value() && first->has_value()) << out;
        const Value back = read(tokens, **first);
        ASSERT_TRUE(back == original) << out;
        // A successful but empty result means the input is used up, so this also catches stray
        // output after the value.
        auto end = tokens.next();
        ASSERT_TRUE(end.has_value() && !end->has_value()) << out;
    }
}

}  // namespace
}  // namespace orv_kestro_json
