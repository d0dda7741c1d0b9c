/*
 * Joins an error and its chain of causes into one line, outermost first, and ends the process on
 * fatal errors.
 */
#include "orv_kestro_types/error.hpp"

#include <cstdio>
#include <cstdlib>

namespace orv_kestro_types {

std::string display_chain(const Error& error) {
    std::string out = error.display();
    for (const Error* cause = error.source(); cause != nullptr; cause = cause->source()) {
        out += ": ";
        out += cause->display();
    }
    return out;
}

void fatal(std::string_view message) {
    // The explicit length is needed because a string_view need not be null-terminated.
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
    std::abort();
}

}  // namespace orv_kestro_types
