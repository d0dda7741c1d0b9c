/*
 * Checks how a date-time value is read from text, written back and converted to other units. A
 * value is a count of whole seconds from 1970 plus a nanosecond part that always counts forward,
 * so times before 1970 with a fraction have their seconds rounded down. The table tests run each
 * row through one call and compare the result or the exact error text, which makes the wording of
 * errors part of what is fixed here. The last test joins the two directions by formatting random
 * values and parsing them back.
 */
#include "orv_kestro_types/date_time.hpp"

#include <gtest/gtest.h>

#include <random>

namespace orv_kestro_types::date_time {
namespace {

using F = TimestampFormat;

// The expected nanos are added to secs whatever the sign: "-2.5" gives secs -3 and nanos
// 500000000, because -3 + 0.5 = -2.5.
struct ParseOk {
    std::string_view text;
    F format;
    std::int64_t secs;
    std::uint32_t nanos;
};

// An offset is subtracted to reach UTC, so 23:20:50-02:00 lands 7200 seconds after 23:20:50Z
// (482203250 against 482196050). RFC 3339 fractions are cut after nine digits, so the tenth digit
// of .1234567891 is dropped. A leap second has no count of its own and becomes the last nanosecond
// of the second before it; 15:59:60-08:00 counts as one because it is 23:59:60 in UTC.
TEST(DateTimeParse, AcceptedTexts) {
    const ParseOk cases[] = {
        {"2019-12-16T23:48:18Z", F::Rfc3339, 1576540098, 0},
        {"2019-12-16T23:48:18.52Z", F::Rfc3339, 1576540098, 520000000},
        {"2019-12-16T23:48:18.1234567891Z", F::Rfc3339, 1576540098, 123456789},
        {"1985-04-12T23:20:50.52Z", F::Rfc3339WithOffset, 482196050, 520000000},
        {"1985-04-12T23:20:50-02:00", F::Rfc3339WithOffset, 482203250, 0},
        {"1985-04-12t23:20:50z", F::Rfc3339WithOffset, 482196050, 0},
        {"1990-12-31T23:59:60Z", F::Rfc3339, 662687999, 999999999},  // leap second
        {"1990-12-31T15:59:60-08:00", F::Rfc3339WithOffset, 662687999, 999999999},
        {"Mon, 16 Dec 2019 23:48:18.52 GMT", F::HttpDate, 1576540098, 520000000},
        {"Mon, 16 Dec 2019 23:48:18.5 GMT", F::HttpDate, 1576540098, 500000000},
        {"Sun, 06 Nov 1994 08:49:37 GMT", F::HttpDate, 784111777, 0},
        {"  Sun, 06 Nov 1994 08:49:37 GMT\r\n", F::HttpDate, 784111777, 0},
        {"Xyz, 06 Nov 1994 08:49:37 GMT", F::HttpDate, 784111777, 0},  // weekday is not examined
        {"1.5", F::EpochSeconds, 1, 500000000},
        {"-2.5", F::EpochSeconds, -3, 500000000},  // 2.5 s before the epoch
        {"-0.5", F::EpochSeconds, -1, 500000000},
        {"-2", F::EpochSeconds, -2, 0},
        {"+7", F::EpochSeconds, 7, 0},
        {"0.000000001", F::EpochSeconds, 0, 1},
        {"1576540098.52", F::EpochSeconds, 1576540098, 520000000},
    };
    for (const auto& c : cases) {
        auto t = DateTime::from_str(c.text, c.format);
        // The streamed message is evaluated only when the assertion fails, so error() is read only
        // when there is an error. A failure also leaves the test, which keeps the reads of t below
        // from touching a missing value.
        ASSERT_TRUE(t.has_value()) << c.text << ": " << t.error().display();
        EXPECT_EQ(t->secs(), c.secs) << c.text;
        EXPECT_EQ(t->subsec_nanos(), c.nanos) << c.text;
    }
}

// The display text is compared whole. Number failures read "failed to parse int" with no "invalid
// date-time: " in front, so the two kinds of failure stay distinguishable.
struct ParseErr {
    std::string_view text;
    F format;
    std::string_view display;
};

// Several rows fix which check speaks first. Under Rfc3339 even an empty text gets the offset
// message, not one about a missing year. A second of 60 is refused at 23:48, though the accepted
// table takes it at 23:59 UTC on 31 December. Epoch seconds refuse a tenth decimal digit even when
// it is zero, unlike RFC 3339, which drops it. "-9223372036854775808.5" fails because rounding
// down would need a second below the smallest 64-bit integer.
TEST(DateTimeParse, RejectedTextsAndMessages) {
    const ParseErr cases[] = {
        {"", F::Rfc3339,
         "invalid date-time: Kestro does not support timezone offsets in RFC-3339 date times"},
        {"1985-04-12T23:20:50-02:00", F::Rfc3339,
         "invalid date-time: Kestro does not support timezone offsets in RFC-3339 date times"},
        {"1985-04-12t23:20:50z", F::Rfc3339,
         "invalid date-time: Kestro does not support timezone offsets in RFC-3339 date times"},
        {"1985-04-12 23:20:50Z", F::Rfc3339,
         "invalid date-time: RFC-3339 only allows `T` as a separator for date-time values"},
        {"2019-12-16", F::Rfc3339WithOffset,
         "invalid date-time: invalid RFC-3339 date-time: the 'separator' component could not be parsed"},
        {"19a9-12-16T23:48:18Z", F::Rfc3339,
         "invalid date-time: invalid RFC-3339 date-time: the 'year' component could not be parsed"},
        {"2019/12/16T23:48:18Z", F::Rfc3339,
         "invalid date-time: invalid RFC-3339 date-time: a character literal was not valid"},
        {"2019-12-16T23:48:18.Z", F::Rfc3339,
         "invalid date-time: invalid RFC-3339 date-time: the 'subsecond' component could not be parsed"},
        {"2019-12-16T23:48:18", F::Rfc3339WithOffset,
         "invalid date-time: invalid RFC-3339 date-time: the 'offset hour' component could not be parsed"},
        {"2019-12-16T23:48:18+01", F::Rfc3339WithOffset,
         "invalid date-time: invalid RFC-3339 date-time: a character literal was not valid"},
        {"2019-12-16T23:48:18+24:00", F::Rfc3339WithOffset,
         "invalid date-time: invalid RFC-3339 date-time: offset hour was not in range"},
        {"2019-12-16T23:48:18ZZ", F::Rfc3339,
         "invalid date-time: invalid RFC-3339 date-time: unexpected trailing characters; the end of input "
         "was expected"},
        {"2019-13-16T23:48:18Z", F::Rfc3339,
         "invalid date-time: invalid RFC-3339 date-time: month was not in range"},
        {"2019-02-29T23:48:18Z", F::Rfc3339,
         "invalid date-time: invalid RFC-3339 date-time: day was not in range"},
        {"2019-12-16T24:48:18Z", F::Rfc3339,
         "invalid date-time: invalid RFC-3339 date-time: hour was not in range"},
        {"2019-12-16T23:48:60Z", F::Rfc3339,
         "invalid date-time: invalid RFC-3339 date-time: second was not in range"},
        {"Mon, 16 Dec 2019 23:48:18.5201 GMT", F::HttpDate, "invalid date-time: incorrectly shaped string"},
        {"Mon, 16 Dec 2019 24:48:18 GMT", F::HttpDate,
         "invalid date-time: time components are out of range: hour was not in range"},
        {"Mon, 16 Dec 2019 23:60:18 GMT", F::HttpDate,
         "invalid date-time: time components are out of range: minute was not in range"},
        {"Mon, 31 Feb 2019 23:48:18 GMT", F::HttpDate,
         "invalid date-time: date components are out of range: day was not in range"},
        {"Mon, 16 dec 2019 23:48:18 GMT", F::HttpDate, "invalid date-time: invalid month:  dec "},
        {"Mon, 16 Déc 2019 23:48:18 GMT", F::HttpDate, "invalid date-time: date-time must be ASCII"},
        {"Mon, 16 Dec 2019 2x:48:18 GMT", F::HttpDate, "failed to parse int"},
        {"Mon, 16 Dec 2019 23:48:18. GMT", F::HttpDate, "failed to parse int"},
        {"1.2.3", F::EpochSeconds, "failed to parse int"},
        {"1.", F::EpochSeconds, "failed to parse int"},
        {"", F::EpochSeconds, "failed to parse int"},
        {"99999999999999999999", F::EpochSeconds, "failed to parse int"},
        {"1.-5", F::EpochSeconds, "invalid date-time: invalid epoch-seconds timestamp"},
        {"1.1234567890", F::EpochSeconds, "invalid date-time: decimal is longer than 9 digits"},
        {"-9223372036854775808.5", F::EpochSeconds, "invalid date-time: invalid epoch-seconds timestamp"},
    };
    for (const auto& c : cases) {
        auto t = DateTime::from_str(c.text, c.format);
        // A row that parses by mistake must stop the test here, since the next line reads the
        // error.
        ASSERT_FALSE(t.has_value()) << c.text;
        EXPECT_EQ(t.error().display(), c.display) << c.text;
    }
}

struct FormatCase {
    std::int64_t secs;
    std::uint32_t nanos;
    F format;
    std::string_view text;
};

// Fractions are cut, never rounded, so no text moves into the next second or year. RFC 3339 keeps
// six digits without trailing zeros: 999 ns leaves no fraction, 1000 ns gives .000001, and
// 999999999 ns in the last second of 9999 stays 59.999999. HTTP dates lose the fraction
// altogether. Epoch seconds turn the forward-counting nanos back into a signed decimal: -3 with
// 500000000 is "-2.5", and -1 with 500000000 keeps its minus sign as "-0.5".
TEST(DateTimeFormat, Texts) {
    const FormatCase cases[] = {
        {0, 0, F::Rfc3339, "1970-01-01T00:00:00Z"},
        {-1, 999999000, F::Rfc3339, "1969-12-31T23:59:59.999999Z"},
        {1709208000, 500000000, F::Rfc3339, "2024-02-29T12:00:00.5Z"},
        {0, 123456789, F::Rfc3339WithOffset, "1970-01-01T00:00:00.123456Z"},
        {0, 1000, F::Rfc3339, "1970-01-01T00:00:00.000001Z"},
        {0, 999, F::Rfc3339, "1970-01-01T00:00:00Z"},
        {-62135596800, 0, F::Rfc3339, "0001-01-01T00:00:00Z"},
        {253402300799, 999999999, F::Rfc3339, "9999-12-31T23:59:59.999999Z"},
        {784111777, 0, F::HttpDate, "Sun, 06 Nov 1994 08:49:37 GMT"},
        {784111777, 999000000, F::HttpDate, "Sun, 06 Nov 1994 08:49:37 GMT"},
        {-62135596800, 0, F::HttpDate, "Mon, 01 Jan 0001 00:00:00 GMT"},
        {1, 500000000, F::EpochSeconds, "1.5"},
        {-3, 500000000, F::EpochSeconds, "-2.5"},
        {-2, 500000000, F::EpochSeconds, "-1.5"},
        {-1, 500000000, F::EpochSeconds, "-0.5"},
        {-2, 0, F::EpochSeconds, "-2"},
        {42, 0, F::EpochSeconds, "42"},
        {0, 1, F::EpochSeconds, "0.000000001"},
    };
    for (const auto& c : cases) {
        auto text = DateTime::from_secs_and_nanos(c.secs, c.nanos).fmt(c.format);
        ASSERT_TRUE(text.has_value()) << c.secs;
        EXPECT_EQ(*text, c.text);
    }
}

// Probes one second outside each end of the years 0001 to 9999. Both range texts end in a space
// because a cause may be appended to them.
TEST(DateTimeFormat, OutOfRange) {
    const std::string rfc =
        "date-time cannot be formatted since it is out of range: RFC-3339 timestamps support dates between "
        "0001-01-01T00:00:00.000Z and 9999-12-31T23:59:59.999Z. ";
    const std::string http =
        "date-time cannot be formatted since it is out of range: HTTP dates support dates between Mon, 01 "
        "Jan "
        "0001 00:00:00 GMT and Fri, 31 Dec 9999 23:59:59.999 GMT. ";
    const auto before_year_one = DateTime::from_secs(-62135596801);
    // Just below the range the RFC 3339 error is the bare range text, while the HTTP one adds its
    // own sentence about the year.
    EXPECT_EQ(before_year_one.fmt(F::Rfc3339).error().display(), rfc);
    EXPECT_EQ(before_year_one.fmt(F::Rfc3339).error().source(), nullptr);
    EXPECT_EQ(before_year_one.fmt(F::HttpDate).error().display(),
              http + "HTTP dates cannot be before the year 0001");
    const auto after_9999 = DateTime::from_secs(253402300800);
    EXPECT_EQ(after_9999.fmt(F::Rfc3339).error().display(), rfc + "timestamp was not in range");
    EXPECT_EQ(after_9999.fmt(F::HttpDate).error().display(), http + "timestamp was not in range");
    // The far end of the integer range fails with an appended cause, unlike the value one second
    // before year one.
    EXPECT_EQ(DateTime::from_secs(INT64_MIN).fmt(F::Rfc3339).error().display(),
              rfc + "timestamp was not in range");
    // The display form falls back to epoch seconds outside the calendar range.
    EXPECT_EQ(after_9999.display(), "253402300800");
    EXPECT_EQ(DateTime::from_secs(0).display(), "1970-01-01T00:00:00Z");
}

TEST(DateTimeConversions, MillisNanosAndFloats) {
    EXPECT_EQ(DateTime::from_millis(-1), DateTime::from_secs_and_nanos(-1, 999000000));
    EXPECT_EQ(DateTime::from_millis(1500), DateTime::from_secs_and_nanos(1, 500000000));
    // The value is -999.000001 ms and is rounded down to -1000; cutting toward zero would give
    // -999.
    EXPECT_EQ(*DateTime::from_secs_and_nanos(-1, 999999).to_millis(), -1000);
    // The largest 64-bit integer is 9223372036854775807, so in this second 807 ms is the last that
    // fits and 808 ms is one too many.
    EXPECT_EQ(DateTime::from_secs_and_nanos(9223372036854775, 808000000).to_millis().error().display(),
              "DateTime value too large to fit into i64 epoch millis");
    EXPECT_EQ(*DateTime::from_secs_and_nanos(9223372036854775, 807000000).to_millis(), INT64_MAX);

    EXPECT_EQ(*DateTime::from_nanos(-1), DateTime::from_secs_and_nanos(-1, 999999999));
    // The cast comes before the multiplication so that the product is formed in 128 bits. The sum
    // equals (INT64_MAX + 1) * 1000000000, the first count whose whole seconds no longer fit into
    // 64 bits.
    const __int128 too_big = static_cast<__int128>(INT64_MAX) * 1000000000 + 1000000000;
    EXPECT_EQ(DateTime::from_nanos(too_big).error().display(),
              "given epoch nanos are too large to fit into a DateTime");
    EXPECT_EQ(DateTime::from_nanos(too_big).error().debug(),
              "ConversionError(\"given epoch nanos are too large to fit into a DateTime\")");
    // -5 * 1000000000 + 7 = -4999999993: the nanos are added even to negative seconds.
    EXPECT_EQ(DateTime::from_secs_and_nanos(-5, 7).as_nanos(), static_cast<__int128>(-4999999993));

    EXPECT_EQ(DateTime::from_secs_f64(-1.5), DateTime::from_secs_and_nanos(-2, 500000000));
    // Floats have no error path: NaN becomes the epoch, and values beyond the range stop at the
    // nearest 64-bit limit.
    EXPECT_EQ(DateTime::from_secs_f64(std::nan("")), DateTime::from_secs(0));
    EXPECT_EQ(DateTime::from_secs_f64(1e300).secs(), INT64_MAX);
    EXPECT_EQ(DateTime::from_secs_f64(-1e300).secs(), INT64_MIN);
    EXPECT_EQ(DateTime::from_fractional_secs(3, 0.25), DateTime::from_secs_and_nanos(3, 250000000));
    // A negative fraction counts as zero and borrows nothing from the seconds, so the result is 3
    // and not 2.75.
    EXPECT_EQ(DateTime::from_fractional_secs(3, -0.25), DateTime::from_secs(3));
}

TEST(DateTimeConversions, SystemTime) {
    using namespace std::chrono;
    // A quarter of a second before the epoch is stored as -1 s plus 750000000 ns, and must come
    // back as the same time point.
    const auto before = system_clock::time_point(-250ms);
    EXPECT_EQ(DateTime::from_system_time(before), DateTime::from_secs_and_nanos(-1, 750000000));
    EXPECT_EQ(*DateTime::from_secs_and_nanos(-1, 750000000).to_system_time(), before);
    // These seconds exceed what the system clock can hold. The error text follows the sign: adding
    // for later times, subtracting for earlier ones.
    EXPECT_EQ(DateTime::from_secs(INT64_MAX).to_system_time().error().display(),
              "overflow occurred when adding duration to UNIX_EPOCH");
    EXPECT_EQ(DateTime::from_secs(INT64_MIN).to_system_time().error().display(),
              "overflow occurred when subtracting duration from UNIX_EPOCH");
}

// The largest valid nanos value is 999999999, so this is the first one refused. The call ends the
// process instead of returning an error; the check therefore runs in a child process, and the
// pattern is matched against what that child writes to stderr.
TEST(DateTimeDeathTest, NanosOutOfRangeEndsTheProcess) {
    EXPECT_DEATH(DateTime::from_secs_and_nanos(0, 1000000000), "1000000000 is > 1_000_000_000");
}

// Every value formats and parses back to itself, in every format that can carry it.
TEST(DateTimeRoundTrip, RandomValues) {
    // The fixed seed makes a failing value come up again on the next run.
    std::mt19937_64 rng(7);
    // These are the first second of year 0001 and the last second of year 9999, so these draws can
    // be written in all the formats tried below.
    std::uniform_int_distribution<std::int64_t> secs(-62135596800, 253402300799);
    for (int i = 0; i < 20000; ++i) {
        // Every tenth value uses all 64 bits. Most of those lie outside the calendar years and
        // exercise epoch seconds alone.
        const std::int64_t s = i % 10 == 0 ? static_cast<std::int64_t>(rng()) : secs(rng);
        const auto nanos = static_cast<std::uint32_t>(rng() % 1000000000);
        const auto t = DateTime::from_secs_and_nanos(s, nanos);
        // Epoch seconds must carry any second with all nine digits, so this comparison has no
        // condition and no rounding.
        EXPECT_EQ(*DateTime::from_str(*t.fmt(F::EpochSeconds), F::EpochSeconds), t);
        // Formatting fails outside the calendar range, and then the check is skipped.
        if (auto text = t.fmt(F::Rfc3339)) {
            // The text holds microseconds only, so the expected value is cut the same way:
            // 123456789 / 1000 * 1000 = 123456000.
            EXPECT_EQ(*DateTime::from_str(*text, F::Rfc3339),
                      DateTime::from_secs_and_nanos(s, nanos / 1000 * 1000))
                << *text;
        }
        if (auto text = t.fmt(F::HttpDate)) {
            EXPECT_EQ(*DateTime::from_str(*text, F::HttpDate), DateTime::from_secs(s)) << *text;
        }
    }
}

}  // namespace
}  // namespace orv_kestro_types::date_time
