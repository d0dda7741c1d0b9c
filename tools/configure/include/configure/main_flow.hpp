// One run of the tool: parse, read, optional lookup, apply, write. Included by the entry and tests.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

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

/// Runs the main flow and gives the process exit code (0 after the file was written).
boost::asio::awaitable<int> run_main_flow(RunContext context);

/// The entry: one single-threaded io_context runs the main flow to completion.
int run_tool(RunContext context);

}  // namespace configure
