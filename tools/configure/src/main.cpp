// The entry of every configure-* executable: the installed name selects the client kind.
#include <csignal>
#include <iostream>

#include "configure/exe_name.hpp"
#include "configure/keyvora_api_utils.hpp"
#include "configure/main_flow.hpp"

#ifdef CONFIGURE_TEST_HOLDS
namespace configure {
// The test-only build's hold points in the write, named by its environment (tests/write_holds.cpp).
const WriteFaults* write_holds_from_environment();
}  // namespace configure
#endif

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    // A file size limit makes the write fail with an error the write handles (the old text is put
    // back) instead of ending the process part way through it.
    std::signal(SIGXFSZ, SIG_IGN);
    std::ios::sync_with_stdio(false);
#ifdef CONFIGURE_TEST_HOLDS
    // The hold points serve the tool's own file and the SDK's (the sign-on token cache) alike.
    const configure::WriteFaults* const holds = configure::write_holds_from_environment();
#else
    const configure::WriteFaults* const holds = nullptr;
#endif
    auto cluster_service = configure::keyvora_api_utils::make_sdk_cluster_service(holds);
    configure::RunContext context;
    context.args.assign(argv, argv + argc);
    context.exe_name = configure::exe_name();
    context.cluster_service = cluster_service.get();
    context.out = &std::cout;
    context.err = &std::cerr;
    context.write_faults = holds;
    int code = configure::run_tool(std::move(context));
    std::cout.flush();
    std::cerr.flush();
    return code;
}
