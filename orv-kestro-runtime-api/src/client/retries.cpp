/*
 * Turns retry decisions, reasons and classifier priorities into text for messages and debug
 * output. Each type switches on its kind and reads the extra value only for the kind that carries
 * one.
 */
#include "orv_kestro_runtime_api/client/retries.hpp"

namespace orv_kestro_runtime_api::client::retries {

namespace debug = orv_kestro_types::debug;

void ShouldAttempt::debug_fmt(debug::Formatter& f) const {
    switch (kind_) {
        case Kind::Yes:
            f.write_str("Yes");
            break;
        case Kind::No:
            f.write_str("No");
            break;
        case Kind::YesAfterDelay:
            // The delay is printed only for this kind, as the other two print a bare name.
            f.debug_tuple("YesAfterDelay").field(delay_).finish();
            break;
    }
}

// The delay part is added only when retry_after is set. A kind text of K gives "K error" without
// it, and "K error after" plus the duration with it.
std::string RetryReason::display() const {
    std::string out(orv_kestro_types::retry::display(kind));
    out += " error";
    if (retry_after) {
        out += " after ";
        out += debug::duration_text(*retry_after);
    }
    return out;
}

void RetryReason::debug_fmt(debug::Formatter& f) const {
    // The struct name printed is RetryableError, not the C++ type name, so a search through debug
    // output has to use that word.
    f.debug_struct("RetryableError").field("kind", kind).field("retry_after", retry_after).finish();
}

std::string RetryAction::display() const {
    switch (kind_) {
        case Kind::NoActionIndicated:
            return "no action indicated";
        case Kind::RetryIndicated:
            // A RetryIndicated action must carry a reason, because it is dereferenced here and in
            // debug_fmt() without a test.
            return "retry " + reason_->display();
        case Kind::RetryForbidden:
            return "retry forbidden";
    }
    return {};
}

void RetryAction::debug_fmt(debug::Formatter& f) const {
    switch (kind_) {
        case Kind::NoActionIndicated:
            f.write_str("NoActionIndicated");
            break;
        case Kind::RetryIndicated:
            f.debug_tuple("RetryIndicated").field(*reason_).finish();
            break;
        case Kind::RetryForbidden:
            f.write_str("RetryForbidden");
            break;
    }
}

}  // namespace orv_kestro_runtime_api::client::retries

namespace orv_kestro_runtime_api::client::retries {

// The named kinds print with a Classifier suffix that the enumerators lack.
void RetryClassifierPriority::debug_fmt(orv_kestro_types::debug::Formatter& f) const {
    switch (kind_) {
        case Kind::HttpStatusCode:
            f.write_str("HttpStatusCodeClassifier");
            break;
        case Kind::ModeledAsRetryable:
            f.write_str("ModeledAsRetryableClassifier");
            break;
        case Kind::TransientError:
            f.write_str("TransientErrorClassifier");
            break;
        case Kind::Other:
            // The cast hands the formatter an int whatever the width of the stored value, so it
            // prints as a number and not as a character.
            f.debug_tuple("Other").field(static_cast<int>(value_)).finish();
            break;
    }
}

}  // namespace orv_kestro_runtime_api::client::retries
