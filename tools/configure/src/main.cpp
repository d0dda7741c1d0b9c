// The entry of every configure-* executable: the installed name selects the client kind.
#include <csignal>
#include <iostream>

#include "configure/exe_name.hpp"
#include "configure/keyvora_api_utils.hpp"
#include "configure/main_flow.hpp"

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    // A file size limit makes the write fail with an error the write handles (the old text is put
    // back) instead of ending the process part way through it.
    std::signal(SIGXFSZ, SIG_IGN);
    std::ios::sync_with_stdio(false);
    auto cluster_service = configure::keyvora_api_utils::make_sdk_cluster_service();
    configure::RunContext context;
    context.args.assign(argv, argv + argc);
    context.exe_name = configure::exe_name();
    context.cluster_service = cluster_service.get();
    context.out = &std::cout;
    context.err = &std::cerr;
    int code = configure::run_tool(std::move(context));
    std::cout.flush();
    std::cerr.flush();
    return code;
}
