// The instance-metadata client over the real transport, against tests/imds_service.py on 127.0.0.1.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "orv_config/imds/client.hpp"
#include "orv_config/imds/credentials.hpp"
#include "orv_config/imds/region.hpp"
#include "orv_kestro_test_util/run.hpp"
#include "orv_types/fs.hpp"

// POSIX leaves this declaration to the program. It is handed to posix_spawnp so that python3
// starts with the environment of the test process.
extern char** environ;

namespace orv_config::imds {
namespace {

// Runs the task until it is done. Pooled connections stay open after the answer, so waiting for
// the event loop to run out of work would wait for the service to close them; the event loop must
// outlive the clients, whose pooled sockets belong to it.
template <class T>
T block_on(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
    orv_kestro_test_util::Spawned<T> spawned(io, std::move(task));
    // run_one blocks until a handler is ready and runs at most one, so done() is looked at between
    // handlers and idle pooled sockets cannot hold the loop. It returns 0 once io has no work
    // left, which ends the loop too.
    while (!spawned.done() && io.run_one() > 0) {}
    return std::move(spawned.get());
}
constexpr const char* kTtlHeader = "x-orv-brenn-metadata-token-ttl-seconds";

/// The scripted service, stopped (standard input closed, then reaped) when the fixture goes.
class ImdsService {
public:
    // Returns only after the child has printed its port, so url() can be used at once. The child
    // gets two arguments, the script to play and the log to write, and talks back through its
    // standard output.
    explicit ImdsService(const nlohmann::json& script) {
        // The process id keeps test processes running side by side apart; the counter keeps
        // several fixtures within one process apart.
        dir_ = std::filesystem::temp_directory_path() /
               ("imds-service-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
        std::filesystem::create_directories(dir_);
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the child is started and can read it.
        std::ofstream(dir_ / "script.json") << script.dump();
        int in[2], out[2];
        // Close-on-exec keeps the parent's pipe ends out of the child. If the child inherited
        // in[1], its standard input would not reach end of file when the destructor closes that
        // end here. The copies made by adddup2 on descriptors 0 and 1 do not carry the flag.
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        const std::string script_path =
            (std::filesystem::path(__FILE__).parent_path() / "imds_service.py").string();
        const std::string script_file = (dir_ / "script.json").string();
        log_ = dir_ / "log.jsonl";
        const std::string log_file = log_.string();
        // The array holds bare pointers into script_path, script_file and log_file, so those
        // strings must stay alive and unchanged until the spawn call returns.
        std::vector<char*> argv{const_cast<char*>("python3"), const_cast<char*>(script_path.c_str()),
                                const_cast<char*>(script_file.c_str()), const_cast<char*>(log_file.c_str()),
                                nullptr};
        if (posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ) != 0)
            throw std::runtime_error("spawn");
        // The parent then gives up its copies of the child's ends. While it held out[1] open, the
        // read loop below could not see end of file from a child that died before printing.
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        // Nothing is written to this pipe; holding it open keeps the service running.
        stdin_ = in[1];
        std::string line;
        char c;
        while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
        ::close(out[0]);
        // If the child exits before printing a number, line is empty and stoi throws, which fails
        // the test at construction.
        port_ = std::stoi(line);
    }
    // The order matters: waiting before the close would block on a child that is itself waiting
    // for its input to end, and removing the directory before the child is reaped could pull the
    // log from under it.
    ~ImdsService() {
        ::close(stdin_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        std::filesystem::remove_all(dir_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Reads the whole log again on each call, one JSON object per line in order of arrival, so a
    // later call sees the earlier requests plus the new ones.
    std::vector<nlohmann::json> requests() const {
        std::vector<nlohmann::json> out;
        std::ifstream in(log_);
        for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
        return out;
    }

private:
    static inline int counter_ = 0;
    std::filesystem::path dir_;
    std::filesystem::path log_;
    pid_t pid_ = -1;
    int stdin_ = -1;
    int port_ = 0;
};

// Headers are logged as name and value pairs. The name must match exactly as logged, and the first
// match wins; nullopt means absent, which differs from a header with an empty value.
std::optional<std::string> header(const nlohmann::json& request, std::string_view name) {
    for (const auto& h : request["headers"])
        if (h[0] == name) return h[1].get<std::string>();
    return std::nullopt;
}

// The file map is empty and the environment holds the endpoint alone, so profile files and
// variables of the machine running the test cannot change the result.
provider_config::ProviderConfig config_for(std::string endpoint) {
    return provider_config::ProviderConfig()
        .with_fs(orv_types::fs::Fs::from_map({}))
        .with_env(
            orv_types::env::Env::from_map({{"ORV_BRENN_METADATA_SERVICE_ENDPOINT", std::move(endpoint)}}));
}

nlohmann::json reply(int status, std::string body, nlohmann::json headers = nlohmann::json::array(),
                     double delay = 0) {
    nlohmann::json r = nlohmann::json::object();
    r["status"] = status;
    r["body"] = std::move(body);
    r["headers"] = std::move(headers);
    r["delay"] = delay;
    return r;
}

// One service for both cases (starting the interpreter is the slow part).
TEST(ImdsOverHttp, TheRequestsOnTheWireAndATokenReplyHeldPastTheReadTimeOut) {
    nlohmann::json script = nlohmann::json::object();
    // Token replies are played in order: the first lookup takes the good one, the second client
    // takes the one delayed by 1.0. The region path needs a single reply because the second client
    // fails before asking for it.
    script["PUT /latest/api/token"] = nlohmann::json::array(
        {reply(200, "AQAEtok==", nlohmann::json::array({nlohmann::json::array({kTtlHeader, "21600"})})),
         reply(200, "late", nlohmann::json::array({nlohmann::json::array({kTtlHeader, "60"})}), 1.0)});
    script["GET /latest/meta-data/placement/region"] = nlohmann::json::array({reply(200, "xx-meta-1")});
    const ImdsService service(script);
    boost::asio::io_context io;

    const auto provider = region::ImdsRegionProvider::builder().configure(config_for(service.url())).build();
    const auto region = block_on(io, provider.region().get());
    ASSERT_TRUE(region.has_value());
    EXPECT_EQ(region->name(), "xx-meta-1");
    auto requests = service.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0]["method"], "PUT");
    EXPECT_EQ(requests[0]["path"], "/latest/api/token");
    EXPECT_EQ(header(requests[0], "x-orv-brenn-metadata-token-ttl-seconds"), "21600");
    EXPECT_EQ(header(requests[0], "x-orv-brenn-metadata-token"), std::nullopt);
    const auto ua = header(requests[0], "x-vlr-user-agent");
    ASSERT_TRUE(ua.has_value());
    // The spaces on both sides make this match a whole entry of the user agent, not part of a
    // longer one.
    EXPECT_NE(ua->find(" api/imds/1.8.15 "), std::string::npos) << *ua;
    EXPECT_EQ(requests[1]["method"], "GET");
    EXPECT_EQ(requests[1]["path"], "/latest/meta-data/placement/region");
    EXPECT_EQ(header(requests[1], "x-orv-brenn-metadata-token"), "AQAEtok==");

    // A read time-out before the reply is a dispatch failure of the token request, not retried.
    const auto client = client::Client::builder()
                            .configure(config_for(service.url()))
                            .read_timeout(std::chrono::milliseconds(200))
                            .build();
    // This client is new and holds no token from the provider above, so it begins with its own
    // PUT.
    auto out = block_on(io, client.get("/latest/meta-data/placement/region"));
    ASSERT_FALSE(out.has_value());
    ASSERT_EQ(out.error().kind(), client::error::ImdsError::Kind::FailedToLoadToken);
    EXPECT_EQ(out.error().token_failure()->kind(), client::error::TokenFailure::Kind::DispatchFailure);
    requests = service.requests();
    // Two earlier requests plus one: a retry would have added another PUT, and going on without a
    // token would have added a GET.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[2]["method"], "PUT");
}

TEST(ImdsOverHttp, ARefusedConnectionLetsTheChainMoveOn) {
    // A port nobody listens on: bound, then closed.
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zero-initialising leaves the port at 0, so bind picks a free one and getsockname reads it
    // back. Without a call to listen, and with the socket closed, a connection to that port is
    // refused.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    ::close(s);
    boost::asio::io_context io;
    const auto provider =
        credentials::ImdsCredentialsProvider::builder()
            .configure(config_for("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port))))
            .build();
    auto out = block_on(io, provider.provide_credentials().get());
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().kind(), orv_credential_types::ProviderErrorKind::NotLoaded);
    // Compares the start of the text only, since what follows describes the socket error in the
    // transport's own words.
    EXPECT_TRUE(orv_kestro_types::display_chain(out.error())
                    .starts_with("the credential provider was not enabled: could not communicate with IMDS: "
                                 "dispatch failure"))
        << orv_kestro_types::display_chain(out.error());
}

}  // namespace
}  // namespace orv_config::imds
