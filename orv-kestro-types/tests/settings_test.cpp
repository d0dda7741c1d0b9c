/*
 * Checks how settings are read from text and how settings and errors are shown. The parsers ignore
 * case but differ about surrounding space, and their error texts quote the refused input. The
 * error records are built step by step and print only the parts that were set.
 */
#include "orv_kestro_types/settings.hpp"

#include <gtest/gtest.h>

#include "orv_kestro_types/error_metadata.hpp"

namespace orv_kestro_types {
namespace {

// Trimming covers Unicode spaces too, such as the no-break space U+00A0 and the ideographic space
// U+3000. It happens before the error is made, so " legacy " is quoted as 'legacy'.
TEST(RetryModeParse, TrimsAndIgnoresCase) {
    EXPECT_EQ(*retry::parse_retry_mode("  Adaptive\n"), RetryMode::Adaptive);
    EXPECT_EQ(*retry::parse_retry_mode("STANDARD"), RetryMode::Standard);
    EXPECT_EQ(*retry::parse_retry_mode("\u00a0standard\u3000"), RetryMode::Standard);
    EXPECT_EQ(retry::parse_retry_mode(" legacy ").error().display(),
              "error parsing string 'legacy' as RetryMode, valid options are: [\n    Standard,\n]");
}

// Nothing is trimmed here: one leading space makes a known name unknown, and the message shows
// that space inside the quotes.
TEST(ChecksumSettings, ExactNamesIgnoringCase) {
    using namespace checksum_config;
    EXPECT_EQ(*parse_request_checksum_calculation("WHEN_SUPPORTED"),
              RequestChecksumCalculation::WhenSupported);
    EXPECT_EQ(*parse_request_checksum_calculation("when_required"), RequestChecksumCalculation::WhenRequired);
    EXPECT_EQ(*parse_response_checksum_validation("When_Required"), ResponseChecksumValidation::WhenRequired);
    EXPECT_EQ(parse_request_checksum_calculation(" when_required").error().display(),
              "unknown request_checksum_calculation value \" when_required\", please pass a known name "
              "(\"when_supported\", \"when_required\")");
    EXPECT_EQ(parse_response_checksum_validation("always").error().display(),
              "unknown response_checksum_validation value \"always\", please pass a known name "
              "(\"when_supported\", \"when_required\")");
}

TEST(SettingForms, DisplayAndDebug) {
    EXPECT_EQ(retry::display(ErrorKind::ThrottlingError), "throttling error");
    EXPECT_EQ(debug::to_string(RetryMode::Adaptive), "Adaptive");
    EXPECT_EQ(debug::to_string(BehaviorVersion(BehaviorVersion::Version::V2024_03_28)),
              "BehaviorVersion(V2024_03_28)");
    EXPECT_TRUE(
        BehaviorVersion::latest().is_at_least(BehaviorVersion(BehaviorVersion::Version::V2025_08_07)));
}

TEST(ErrorMetadataForms, RecordOfPresentParts) {
    EXPECT_EQ(ErrorMetadata::builder().code("Throttling").build().display(),
              "Error { code: \"Throttling\" }");
    // Custom entries print under their own key after code and message, and quotes inside a value
    // are escaped.
    auto meta = ErrorMetadata::builder().code("C").message("m \"q\"").custom("orv_request_id", "r1").build();
    EXPECT_EQ(meta.display(), "Error { code: \"C\", message: \"m \\\"q\\\"\", orv_request_id: \"r1\" }");
    EXPECT_EQ(meta.extra("orv_request_id"), "r1");
    EXPECT_EQ(meta.extra("other"), std::nullopt);
    // With no parts set, the braces go as well.
    EXPECT_EQ(ErrorMetadata().display(), "Error");
}

TEST(SerializationErrorForms, DisplayAndSource) {
    auto unknown = SerializationError::unknown_variant("Filter");
    EXPECT_TRUE(unknown.display().starts_with("Cannot serialize `Filter::Unknown`. Unknown union variants"));
    EXPECT_EQ(unknown.source(), nullptr);
    // The timestamp error is kept as the source, so the chain prints the outer text, a colon and
    // then the inner text. An unknown variant has no cause to offer.
    auto ts = SerializationError::date_time_format_error(date_time::DateTimeFormatError("x"));
    EXPECT_EQ(display_chain(ts),
              "failed to serialize timestamp: date-time cannot be formatted since it is out of range: x");
}

}  // namespace
}  // namespace orv_kestro_types
