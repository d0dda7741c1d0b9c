// The entry of every configure-* executable: the installed name selects the client kind.
#include <csignal>
#include <cstdio>
#include <iostream>
#include <new>
#include <string_view>

#include "configure/exe_name.hpp"
#include "configure/keyvora_api_utils.hpp"
#include "configure/main_flow.hpp"
#include "orv_kestro_types/tracing.hpp"

#ifdef CONFIGURE_TEST_HOLDS
namespace configure {
// The test-only build's hold points in the write, named by its environment (tests/write_holds.cpp).
const WriteFaults* write_holds_from_environment();
// The test-only build's refusal of an allocation of this thread that its environment names, from
// here on (tests/limited_allocation.cpp).
void refused_allocation_from_environment();
}  // namespace configure
#endif

namespace {

namespace tracing = orv_kestro_types::tracing;

// A refreshed sign-on token that the SDK could not save (its warning, the one of its token module)
// is used for this run only, and the refresh token it replaced may be spent: the run says so on
// standard error instead of dropping it silently. Nothing else the SDK reports is shown, nor built:
// the events of every other target and level are refused before their texts are made.
class UnsavedTokenNotice final : public tracing::Subscriber {
public:
    tracing::Level max_verbosity() const noexcept override { return tracing::Level::Warn; }
    bool takes(tracing::Level level, std::string_view target) const noexcept override {
        return level == tracing::Level::Warn && target == "orv_config::sso::token";
    }
    void event(const tracing::Event& event) override {
        if (!takes(event.level, event.target)) return;
        const std::string* error = event.field("error");
        std::cerr << "WARNING: The refreshed SSO token could not be saved"
                  << (error ? " (" + *error + ")" : std::string()) << "; it was used for this run only.\n";
    }
};

// Memory that runs out before the run has its handlers (the standard streams' buffers, the cluster
// service, the arguments, the executable's name) ends the run as it ends one that runs out of
// memory later: that one line, written without the streams, and the code of an argument that cannot
// be read.
int out_of_memory() {
    const std::string_view text = configure::keyvora_api_utils::kOutOfMemory;
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    return configure::kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef CONFIGURE_TEST_HOLDS
    configure::refused_allocation_from_environment();
#endif
    std::signal(SIGPIPE, SIG_IGN);
    // A file size limit makes the write fail with an error the write handles (the old text is put
    // back) instead of ending the process part way through it.
    std::signal(SIGXFSZ, SIG_IGN);
    try {
        std::ios::sync_with_stdio(false);
        UnsavedTokenNotice notice;
        tracing::ScopedSubscriber noticing(notice);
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
        const int code = configure::run_tool(std::move(context));  // throws nothing
        std::cout.flush();
        std::cerr.flush();
        return code;
    } catch (const std::bad_alloc&) {
        return out_of_memory();
    }
}
