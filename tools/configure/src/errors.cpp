/*
 * Turns the tool's error values into the text a user sees. Each display() picks a fixed sentence
 * and splices in the strings stored with the error, changing nothing. A file-level error can wrap
 * a ConfigError, and its display() then hands over to the wrapped one, so the detailed wording
 * lives in one place.
 */
#include "configure/errors.hpp"

namespace configure {

std::string ArgumentError::display() const {
    if (detail_) return "Unable to parse command line argument. " + *detail_;
    return "Unable to parse command line argument.";
}

// What first_ and second_ hold depends on the kind: WriteFailed has the config path in first_,
// ConflictingValues has the two clashing values, and TemporaryLeft has the path, then the
// temporary file's name. A caller that builds a kind with the wrong operands still gets a
// sentence, but a misleading one.
std::string ConfigError::display() const {
    switch (kind_) {
        case Kind::ReadShape:
            return "Unable to read config JSON. Caused by: Config does not satisfy the required "
                   "KeyvoraConfig data "
                   "structure.";
        case Kind::MissingValues:
            return "Config is missing some of the values in the JSON.";
        case Kind::RequiredParameters:
            return "Configure tool requires parameters " + first_ + " to be passed in.";
        case Kind::ConflictingValues:
            return "Config has conflicting values " + first_ + " and " + second_ + " in the JSON.";
        case Kind::ConvertToString:
            return "Unable to write config JSON to " + first_ +
                   ". Caused by: Unable to convert updated config to string.";
        case Kind::WriteFailed:
            return "Unable to write updated config to config file " + first_ + ".";
        case Kind::ReplacedDuringRun:
            return "Config file " + first_ +
                   " was replaced or removed during the run; the updated config was not written.";
        // Unlike ReplacedDuringRun, the new text did reach a file here, just not the one the path
        // now names.
        case Kind::ReplacedDuringWrite:
            return "Config file " + first_ +
                   " was replaced or removed during the run; the updated config was written to the file "
                   "it named before, not to " +
                   first_ + ".";
        case Kind::TemporaryLeft:
            return "Unable to write updated config to config file " + first_ + ". Its temporary file " +
                   second_ + ", which holds the updated config, could not be removed.";
        case Kind::AmbiguousClusterBlocks:
            return "Cannot apply command to config at " + first_ +
                   ". Arguments are ambiguous as there are multiple cluster blocks present.";
        case Kind::Validation:
            return "Config Validation Error: " + first_;
    }
    // Reached only when kind_ matches no case; the result is then an empty string.
    return {};
}

std::string ConfigFileError::display() const {
    switch (kind_) {
        case Kind::ParseJson:
            return "Unable to parse JSON in the config file.";
        case Kind::Access:
            return "Unable to access config file " + path_ + ".";
        case Kind::Config:
        case Kind::Content:
            // Both kinds take their whole text from the wrapped error, without adding path_; with
            // no wrapped error the text is empty.
            return inner_ ? inner_->display() : std::string();
        case Kind::NotFound:
            return "Unable to find config file " + path_;
    }
    return {};
}

}  // namespace configure
