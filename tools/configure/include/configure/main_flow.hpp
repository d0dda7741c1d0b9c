// One run of the tool: parse, read, optional lookup, apply, write. Included by the entry and tests.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "configure/config_io.hpp"
#include "configure/keyvora_api_utils.hpp"

namespace configure {

struct RunContext {
    std::vector<std::string> args;  // the process arguments, program name first
    std::string exe_name;
    keyvora_api_utils::ClusterService* cluster_service = nullptr;
    std::ostream* out = nullptr;                // help
    std::ostream* err = nullptr;                // messages
    const WriteFaults* write_faults = nullptr;  // tests only: the file's lock wait and fault points
};

/// The exit code of an argument that cannot be read or of a failed lookup; also of memory that runs
/// out before the run's first step.
inline constexpr int kExitUsage = 64;

/// The entry: one single-threaded io_context runs the main flow to completion; gives the process
/// exit code (0 after the file was written). Every failure has printed its one message on
/// `context.err` by then (a lack of memory "Cannot allocate memory (os error 12)", once); nothing
/// is thrown.
int run_tool(RunContext context);

}  // namespace configure
