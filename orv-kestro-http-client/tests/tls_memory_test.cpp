// Memory that runs out while the TLS set-up is made: one allocation refused inside libssl's making
// of a context (SSL_CTX_new_ex), libcrypto's making of a trust anchor's certificate (d2i_X509_AUX)
// or the first verification of a chain (X509_verify_cert), the library context's build, and
// libcrypto's and libssl's one-time set-ups. What was made short of memory is not kept: the attempt
// fails and the next one, on the same client, makes it again and connects; what cannot be made
// again fails every attempt for memory, never its handshake. A program of its own, so that it
// routes libcrypto's allocator before anything allocates, and so that the thread sanitizer's tree
// runs it too (each row under a watchdog: a retry that hangs fails its row).
#define ORV_ALLOCATION_LIMIT_IMPLEMENTATION
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <openssl/crypto.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "../../orv-kestro-runtime-api/tests/runtime_components_fixture.hpp"
#include "harness.hpp"
#include "orv_kestro_http_client/client/caching.hpp"
#include "orv_kestro_http_client/client/tls/config.hpp"
#include "orv_kestro_test_util/allocation_limit.hpp"
#include "orv_kestro_test_util/libcrypto_allocator.hpp"
#include "orv_lc_rs/tls_provider/ossl.hpp"
#include "orv_lc_rs/tls_provider/provider.hpp"
#include "tls_support.hpp"

// libcrypto's allocations are refused as operator new's are, in the scopes a row counts: while
// `counted` names the call that is running on the test's thread.
namespace {

enum class Counted { Nothing, Contexts, Anchors, Verification, OneTimeSetUps };
thread_local Counted counted = Counted::Nothing;

// The one-time set-ups libcrypto has started in this process (each call of CRYPTO_THREAD_run_once,
// whether it ran the set-up or found it done), and, while a census is taken on this thread, where
// each set-up's counted allocations start: the count so far and the set-up.
std::atomic<int> once_calls{0};
struct Stretch {
    std::size_t from;
    void (*set_up)(void);  // none: outside every set-up
};
thread_local std::vector<Stretch>* census = nullptr;

// The libcrypto call running on this thread among those that, when an allocation fails inside
// them, free what they allocated only in part (libcrypto's own leak, which no caller can release),
// and the call the first refusal fell in.
thread_local const char* in_leaky_call = nullptr;
thread_local const char* refused_in_leaky_call = nullptr;

bool crypto_refuses(std::size_t size) {
    if (!orv_kestro_test_util::refuses_allocation(size)) return false;
    if (refused_in_leaky_call == nullptr) refused_in_leaky_call = in_leaky_call;
    return true;
}
// Before any other initialiser of the program, so before libcrypto's first allocation.
struct CryptoRouted {
    bool routed = orv_kestro_test_util::route_libcrypto_allocator<crypto_refuses>();
};
[[gnu::init_priority(101)]] const CryptoRouted crypto_routed;

template <class R, class... A>
R leaky_call(const char* name, R (*next)(A...), std::type_identity_t<A>... args) {
    const char* outer = std::exchange(in_leaky_call, name);
    R result = next(args...);
    in_leaky_call = outer;
    return result;
}

// What a library context's build made and has not released, while a test watches it (on its
// thread): the contexts it made, and the providers it loaded into them. The room is reserved
// before the build, so that the watch allocates nothing inside it.
struct Watch {
    std::vector<OSSL_LIB_CTX*> contexts;
    std::vector<std::pair<OSSL_LIB_CTX*, OSSL_PROVIDER*>> loaded;
    bool freed_with_a_provider = false;  // a context freed with a provider still loaded into it
    Watch() {
        contexts.reserve(16);
        loaded.reserve(16);
    }
};
thread_local Watch* watch = nullptr;

}  // namespace

// The two calls a row counts in, and the library context's making and release, taken over in this
// program.
extern "C" {
SSL_CTX* SSL_CTX_new_ex(OSSL_LIB_CTX* libctx, const char* properties, const SSL_METHOD* method) {
    static const auto next =
        orv_kestro_test_util::next_definition<decltype(&SSL_CTX_new_ex)>("SSL_CTX_new_ex");
    if (counted != Counted::Contexts) return next(libctx, properties, method);
    const orv_kestro_test_util::CountedScope scope;
    return next(libctx, properties, method);
}
X509* d2i_X509_AUX(X509** cert, const unsigned char** in, long length) {
    static const auto next = orv_kestro_test_util::next_definition<decltype(&d2i_X509_AUX)>("d2i_X509_AUX");
    if (counted != Counted::Anchors) return next(cert, in, length);
    const orv_kestro_test_util::CountedScope scope;
    return next(cert, in, length);
}
int X509_verify_cert(X509_STORE_CTX* ctx) {
    static const auto next =
        orv_kestro_test_util::next_definition<decltype(&X509_verify_cert)>("X509_verify_cert");
    if (counted != Counted::Verification) return next(ctx);
    const orv_kestro_test_util::CountedScope scope;
    return next(ctx);
}
// libcrypto and libssl reach each of their one-time set-ups through this call.
int CRYPTO_THREAD_run_once(CRYPTO_ONCE* once, void (*init)(void)) {
    static const auto next =
        orv_kestro_test_util::next_definition<decltype(&CRYPTO_THREAD_run_once)>("CRYPTO_THREAD_run_once");
    once_calls.fetch_add(1, std::memory_order_relaxed);
    if (counted != Counted::OneTimeSetUps) return next(once, init);
    // A census's entry: the set-up whose allocations come from here on. The count is what a
    // RefusedAllocation of SIZE_MAX has granted; an entry after which nothing was counted is
    // overwritten, and the room is reserved, so that the census allocates nothing.
    const auto enter = [](void (*set_up)(void)) {
        if (census == nullptr) return;
        const std::size_t from =
            SIZE_MAX - orv_kestro_test_util::allocation_limit_detail::granted_before_refusal;
        if (!census->empty() && census->back().from == from) {
            census->back().set_up = set_up;
        } else if (census->size() < census->capacity()) {
            census->push_back({from, set_up});
        }
    };
    void (*const outer)(void) = census == nullptr || census->empty() ? nullptr : census->back().set_up;
    enter(init);
    int done = 0;
    {
        const orv_kestro_test_util::CountedScope scope;
        done = next(once, init);
    }
    enter(outer);
    return done;
}
OSSL_LIB_CTX* OSSL_LIB_CTX_new() {
    static const auto next =
        orv_kestro_test_util::next_definition<decltype(&OSSL_LIB_CTX_new)>("OSSL_LIB_CTX_new");
    OSSL_LIB_CTX* ctx = leaky_call("OSSL_LIB_CTX_new", next);
    if (watch != nullptr && ctx != nullptr) watch->contexts.push_back(ctx);
    return ctx;
}
void OSSL_LIB_CTX_free(OSSL_LIB_CTX* ctx) {
    static const auto next =
        orv_kestro_test_util::next_definition<decltype(&OSSL_LIB_CTX_free)>("OSSL_LIB_CTX_free");
    if (watch != nullptr && ctx != nullptr) {
        std::erase(watch->contexts, ctx);
        for (const auto& entry : watch->loaded) watch->freed_with_a_provider |= entry.first == ctx;
    }
    next(ctx);
}
OSSL_PROVIDER* OSSL_PROVIDER_load(OSSL_LIB_CTX* ctx, const char* name) {
    static const auto next =
        orv_kestro_test_util::next_definition<decltype(&OSSL_PROVIDER_load)>("OSSL_PROVIDER_load");
    OSSL_PROVIDER* provider = leaky_call("OSSL_PROVIDER_load", next, ctx, name);
    // The default context's "null" provider is kept on purpose.
    if (watch != nullptr && provider != nullptr && ctx != nullptr) watch->loaded.emplace_back(ctx, provider);
    return provider;
}
int OSSL_PROVIDER_unload(OSSL_PROVIDER* provider) {
    static const auto next =
        orv_kestro_test_util::next_definition<decltype(&OSSL_PROVIDER_unload)>("OSSL_PROVIDER_unload");
    if (watch != nullptr) {
        const auto it = std::find_if(watch->loaded.begin(), watch->loaded.end(),
                                     [&](const auto& entry) { return entry.second == provider; });
        if (it != watch->loaded.end()) watch->loaded.erase(it);
    }
    return next(provider);
}
OSSL_ENCODER* OSSL_ENCODER_fetch(OSSL_LIB_CTX* ctx, const char* name, const char* properties) {
    static const auto next =
        orv_kestro_test_util::next_definition<decltype(&OSSL_ENCODER_fetch)>("OSSL_ENCODER_fetch");
    return leaky_call("OSSL_ENCODER_fetch", next, ctx, name, properties);
}
}

namespace orv_kestro_http_client::test {
namespace {

namespace tls = client::tls;
using namespace std::chrono_literals;
using orv_kestro_types::display_chain;

// Runs `work` on a thread of its own and waits for it at most `limit`; false, and a failure, when it
// has not ended by then (a once-initialisation that never lets go). The thread is then left behind
// with all it holds, which is why `work` owns everything it uses.
bool ends_within(std::chrono::seconds limit, std::function<void()> work) {
    struct Done {
        std::mutex mutex;
        std::condition_variable changed;
        bool done = false;
    };
    const auto done = std::make_shared<Done>();
    std::thread([done, work = std::move(work)] {
        work();
        const std::lock_guard lock(done->mutex);
        done->done = true;
        done->changed.notify_all();
    }).detach();
    std::unique_lock lock(done->mutex);
    if (done->changed.wait_for(lock, limit, [&] { return done->done; })) return true;
    ADD_FAILURE() << "the row did not end within " << limit.count() << " s";
    return false;
}

// Generous: the thread sanitizer slows everything, and only a row that hangs reaches them. A row
// takes a few seconds, a quarter of a minute under the thread sanitizer; one build and the next
// under a second.
constexpr std::chrono::seconds kRowLimit{300}, kBuildLimit{60};

// A sweep refuses each of the first kEveryOneOf allocations, then one in every few.
constexpr std::size_t kEveryOneOf = 96;

// A bundle of the test CA's certificates, in the order given, in a folder of its own.
class Bundle {
public:
    explicit Bundle(const std::vector<std::string>& names) : dir_(make_temp_directory("tls-memory-")) {
        std::ofstream out(path());
        for (const std::string& name : names) {
            std::ifstream in(test_certs().path(name));
            out << in.rdbuf();
        }
    }
    ~Bundle() {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    std::string path() const { return (dir_ / "bundle.pem").string(); }

private:
    std::filesystem::path dir_;
};

// One client of the current stack over the bundle's roots, as the SDK builds it: its connector is
// built at its first use and kept once built, so that an attempt whose build failed leaves the
// next attempt to build it again.
class Client {
public:
    explicit Client(const std::string& bundle)
        : native_(std::make_shared<tls::roots::NativeRootCertificates>(
              [bundle](std::string_view name) -> std::optional<std::string> {
                  if (name == "SSL_CERT_FILE") return bundle;
                  return std::nullopt;
              })),
          client_(
              client::connector::ClientBuilder{}, 0,
              [native = native_, clock = clock_](std::uint8_t, const std::optional<HttpConnectorSettings>&,
                                                 const api::client::runtime_components::RuntimeComponents*) {
                  ConnectorBuilder b;
                  b.sleep_impl = clock.async_sleep();
                  b.tls = tls::tls_handshake(tls::tls_client_config({}, *native));
                  return client::connector::build_connector(std::move(b));
              }) {}

    // One request on a new connection: "ok", "error: ..." or "not built: out of memory" (the
    // connector's build ran out of memory, and nothing was sent).
    std::string attempt(std::uint16_t port) {
        std::optional<api::client::http_client::SharedHttpConnector> connector;
        try {
            connector.emplace(client_.http_connector(HttpConnectorSettings{}, components_.components));
        } catch (const std::bad_alloc&) {
            return "not built: out of memory";
        }
        Request closing = request("https://127.0.0.1:" + std::to_string(port) + "/");
        if (!closing.headers().insert("connection", "close")) return "error: no header";
        try {
            auto response = run(io_, connector->call(std::move(closing)));
            if (!response) return "error: " + display_chain(response.error());
            const std::string body = run(io_, body_text(std::move(*response)));
            return body == "tls" ? "ok" : body;
        } catch (const std::bad_alloc&) {
            return "error: out of memory";
        }
    }

private:
    ManualClock clock_;
    boost::asio::io_context io_;
    std::shared_ptr<tls::roots::NativeRootCertificates> native_;
    testing_fixture::Fixture components_ = testing_fixture::components();
    client::caching::CachingHttpClient client_;
};

struct Row {
    const char* name;
    Counted counted;
    std::vector<std::string> roots;  // the bundle: test CA files, in order
    std::size_t stride = 1;          // after the first kEveryOneOf allocations, one in every `stride`
};

// Each row refuses the allocations of the counted call in turn, one per run, in the first attempt
// of a client of its own: that attempt fails (its connector not built, or its handshake), or
// succeeds; the next attempt on the same client connects. The peer reports every handshake that
// reached it: the first attempt's, unless its connector was not built, and the second's, which it
// completes. The server's chain is the P-256 leaf of the test CA ("Test ca"); the decoy CA has the
// same subject and another key. A context's making is swept whole (libssl drops a signature scheme
// at any one of a few of its allocations); a certificate's making, eight times as long, key decode
// and all, in steps (an anchor's certificate is made twice, so one in every ten of the two makings);
// so is the first verification, where the anchor is made, its extensions decoded (nine allocations
// in a row: the step is shorter), its signature weighed and the server's chain checked.
TEST(OutOfMemory, WhatTheTlsSetUpMadeShortOfMemoryIsMadeAgainByTheNextAttempt) {
    ASSERT_TRUE(crypto_routed.routed) << "libcrypto allocated before its allocator was routed";
    const Row rows[] = {
        {"a TLS context (SSL_CTX_new_ex)", Counted::Contexts, {"ca.pem"}},
        {"a lone root's certificate (d2i_X509_AUX)", Counted::Anchors, {"ca.pem"}, 10},
        {"twin roots, the issuer second", Counted::Anchors, {"decoy-ca.pem", "ca.pem"}, 10},
        {"twin roots, the issuer first", Counted::Anchors, {"ca.pem", "decoy-ca.pem"}, 10},
        {"a lone root's first verification (X509_verify_cert)", Counted::Verification, {"ca.pem"}, 7},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A row that hangs has failed the test, which ends with it (its thread left waiting).
        const bool ended = ends_within(kRowLimit, [row] {
            SCOPED_TRACE(row.name);
            ScriptedPeer peer("chainpeer.py", {test_certs().path("p256.pem"), test_certs().path("p256.key")},
                              "chain peer");
            const Bundle bundle(row.roots);
            std::size_t runs = 0;
            for (std::size_t n = 0;; n += n < kEveryOneOf ? 1 : row.stride) {
                SCOPED_TRACE("allocation " + std::to_string(n) + " refused");
                Client client(bundle.path());
                std::string first;
                bool refused = false;
                {
                    const orv_kestro_test_util::RefusedAllocation refusal(
                        n, orv_kestro_test_util::Counted::InScope);
                    counted = row.counted;
                    first = client.attempt(peer.port());
                    counted = Counted::Nothing;
                    refused = refusal.made();
                }
                ++runs;
                if (first != "not built: out of memory") {
                    const std::string seen = peer.next();
                    EXPECT_EQ(seen.starts_with("OK "), first == "ok") << first << "; the peer: " << seen;
                }
                if (!refused) {
                    EXPECT_EQ(first, "ok");
                    break;
                }
                EXPECT_TRUE(first == "ok" || first.starts_with("error: ") || first.starts_with("not built: "))
                    << first;
                EXPECT_EQ(client.attempt(peer.port()), "ok") << "the next attempt, after: " << first;
                EXPECT_EQ(peer.next(), "OK 0") << "the next attempt's handshake";
                if (::testing::Test::HasFailure()) break;  // one run's failures tell it all
            }
            EXPECT_GT(runs, 1u) << "no allocation was refused";
            std::cerr << row.name << ": " << runs << " runs\n";
        });
        if (!ended) return;
    }
}

// The library context's build with one allocation refused, each in a child of a process that has
// not built the context (it is built once per process): a build that fails throws std::bad_alloc
// and leaves nothing behind (no provider it loaded, no block it allocated), and the next call
// builds it again; a build that absorbed its refusal (it made what it needed without that block) is
// whole. Each of the first kEveryOneOfBuilt allocations is refused (the providers' loading and the
// generator's set-up among them), then one in every kStride to the end of the build (the methods'
// making and checking); the process's own build then serves a TLS context and a handshake.
constexpr const char* kFreshProcess = "ORV_TLS_MEMORY_TEST_FRESH_PROCESS";
constexpr std::size_t kEveryOneOfBuilt = 256, kStride = 61;

// The status of a child, or nothing when it has not ended by the deadline (it is then killed).
std::optional<int> wait_until(pid_t pid, std::chrono::steady_clock::time_point deadline) {
    int status = 0;
    pid_t ended = 0;
    while ((ended = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    if (ended == pid) return status;
    ::kill(pid, SIGKILL);
    (void)::waitpid(pid, &status, 0);
    return std::nullopt;
}

// What one build with allocation `n` refused comes to, as an exit status.
enum Outcome : int {
    kFailedThenBuilt = 10,   // bad_alloc, nothing left behind, and the next call built a whole context
    kFailedLibcryptoLeaked,  // the same, but the call the refusal fell in leaked on its own
    kAbsorbed,               // built whole despite the refusal
    kNothingRefused,         // the build has fewer allocations: the sweep's end
    kFailedUnrefused,
    kNotReleased,  // a context it made, or a provider it loaded, not released (or not in order)
    kLeaked,
    kNotBuiltAgain,
    kNotWhole,
};

bool serves_a_context() {
    namespace tp = orv_lc_rs::tls_provider;
    auto made = tp::ossl::ssl_ctx_for(tp::default_crypto_provider(), tp::ossl::SslRole::Client);
    if (!made) return false;
    SSL_CTX_free(*made);
    return true;
}

Outcome build_with_allocation_refused(std::size_t n) {
    bool built = false, refused = false;
    Watch made;
    {
        const orv_kestro_test_util::RefusedAllocation refusal(n, orv_kestro_test_util::Counted::InScope);
        const orv_kestro_test_util::CountedScope scope;
        watch = &made;
        try {
            built = orv_lc_rs::tls_provider::ossl::tls_library_context() != nullptr;
        } catch (const std::bad_alloc&) {}
        watch = nullptr;
        refused = refusal.made();
    }
    if (!refused) return built ? kNothingRefused : kFailedUnrefused;
    try {
        if (built) return serves_a_context() ? kAbsorbed : kNotWhole;
        if (!made.contexts.empty() || !made.loaded.empty() || made.freed_with_a_provider) return kNotReleased;
        bool leaked_on_its_own = false;
#if defined(__SANITIZE_ADDRESS__)
        // (A leak's report is on standard error.) What a call that leaks on its own left is libcrypto's.
        if (__lsan_do_recoverable_leak_check() != 0) {
            if (refused_in_leaky_call == nullptr) return kLeaked;
            leaked_on_its_own = true;
        }
#endif
        if (orv_lc_rs::tls_provider::ossl::tls_library_context() == nullptr) return kNotBuiltAgain;
        if (!serves_a_context()) return kNotWhole;
        return leaked_on_its_own ? kFailedLibcryptoLeaked : kFailedThenBuilt;
    } catch (const std::bad_alloc&) {
        return kNotBuiltAgain;
    }
}

void sweep_library_context_builds() {
    // libssl's and libcrypto's own one-time set-up (their tables, the engine layer, the default
    // context's provider store), which no retry could make again, before the sweep: what the sweep
    // refuses is the build's own.
    {
        SSL_CTX* reference = SSL_CTX_new_ex(openssl_default_context(), nullptr, TLS_client_method());
        EVP_PKEY* key = EVP_PKEY_Q_keygen(openssl_default_context(), nullptr, "X25519");
        (void)OSSL_PROVIDER_available(nullptr, "null");
        ASSERT_NE(reference, nullptr);
        ASSERT_NE(key, nullptr);
        EVP_PKEY_free(key);
        SSL_CTX_free(reference);
    }
    std::size_t failed = 0, leaked_on_their_own = 0, absorbed = 0;
    for (std::size_t n = 0;; n += n < kEveryOneOfBuilt ? 1 : kStride) {
        std::fflush(nullptr);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) ::_exit(build_with_allocation_refused(n));
        const std::optional<int> status = wait_until(pid, std::chrono::steady_clock::now() + kBuildLimit);
        ASSERT_TRUE(status.has_value())
            << "allocation " << n << " refused: the build or the next did not end";
        const int code = WIFEXITED(*status) ? WEXITSTATUS(*status) : -WTERMSIG(*status);
        if (code == kNothingRefused) break;
        if (code == kFailedThenBuilt || code == kFailedLibcryptoLeaked) {
            ++failed;
            leaked_on_their_own += code == kFailedLibcryptoLeaked;
        } else if (code == kAbsorbed) {
            ++absorbed;
        } else {
            ADD_FAILURE() << "allocation " << n << " refused: outcome " << code;
        }
    }
    EXPECT_GT(failed, 0u) << "no build failed";
    std::printf(
        "summary: %zu builds failed and were made again (in %zu, libcrypto's call leaked on its own), "
        "%zu absorbed their refusal\n",
        failed, leaked_on_their_own, absorbed);
    // The process's own build, granted, serves a handshake with libssl's own server.
    namespace ossl = orv_lc_rs::tls_provider::ossl;
    auto made = ossl::ssl_ctx_for(orv_lc_rs::tls_provider::default_crypto_provider(), ossl::SslRole::Client);
    ASSERT_TRUE(made.has_value()) << made.error().display();
    SSL_CTX* server = SSL_CTX_new_ex(openssl_default_context(), nullptr, TLS_server_method());
    ASSERT_NE(server, nullptr);
    ASSERT_TRUE(use_p256_leaf(server));
    SSL* c = SSL_new(*made);
    SSL* s = SSL_new(server);
    ASSERT_TRUE(c != nullptr && s != nullptr);
    SSL_set_verify(c, SSL_VERIFY_NONE, nullptr);
    BIO* client_end = nullptr;
    BIO* server_end = nullptr;
    ASSERT_EQ(BIO_new_bio_pair(&client_end, 0, &server_end, 0), 1);
    SSL_set_bio(c, client_end, client_end);
    SSL_set_bio(s, server_end, server_end);
    SSL_set_connect_state(c);
    SSL_set_accept_state(s);
    bool client_done = false, server_done = false;
    for (int turn = 0; turn < 20 && !(client_done && server_done); ++turn) {
        client_done = client_done || SSL_do_handshake(c) == 1;
        server_done = server_done || SSL_do_handshake(s) == 1;
    }
    EXPECT_TRUE(client_done && server_done) << "no handshake in the context built";
    SSL_free(c);
    SSL_free(s);
    SSL_CTX_free(server);
    SSL_CTX_free(*made);
    ERR_clear_error();
}

// Runs test `name` of this suite alone, in a new process (which sees kFreshProcess set), under the
// watchdog; shows the line of its output that starts with "summary: ", after `what`.
void in_a_fresh_process(const std::string& name, const std::string& what) {
    const std::filesystem::path dir = make_temp_directory("tls-memory-");
    const std::filesystem::path log = dir / "sweep.log";
    const std::string filter = "--gtest_filter=OutOfMemory." + name;
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::setenv(kFreshProcess, "1", 1);
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) ::_exit(127);
        const char* argv[] = {"/proc/self/exe", filter.c_str(), "--gtest_brief=1", nullptr};
        ::execv(argv[0], const_cast<char* const*>(argv));
        ::_exit(127);
    }
    const std::optional<int> status = wait_until(pid, std::chrono::steady_clock::now() + kRowLimit);
    std::ifstream in(log);
    const std::string output((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
        << (status ? "" : "(the sweep did not end in time) ") << output;
    if (const std::size_t at = output.find("summary: "); at != std::string::npos) {
        const std::size_t from = at + std::strlen("summary: ");
        std::cerr << what << ": " << output.substr(from, output.find('\n', at) + 1 - from);
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

TEST(OutOfMemory, ALibraryContextBuildThatFailsLeavesNothingAndTheNextOneSucceeds) {
    if (std::getenv(kFreshProcess) != nullptr) {
        sweep_library_context_builds();
        return;
    }
    in_a_fresh_process("ALibraryContextBuildThatFailsLeavesNothingAndTheNextOneSucceeds",
                       "the library context");
}

// One allocation refused inside the one-time set-ups of libcrypto and libssl
// (CRYPTO_THREAD_run_once) that a client's first attempt reaches, the library context's build
// among them (libcrypto's tables of names, its engine layer's lock, its error texts, libssl's own),
// each in a child of a process that has run none of them: they run once per process, and a set-up
// that failed is never made again, some without a word. An attempt then fails for memory (its
// connector not built, or std::bad_alloc from its call), and a later one may too, or it connects
// and every later one does; never a handshake that fails, whose text would name the endpoint. A
// census (a child with nothing refused) finds where each set-up's allocations are: the first
// kFirstOfEach of each are refused, then one in every kOneTimeStride.
constexpr std::size_t kFirstOfEach = 3, kOneTimeStride = 24;

enum OneTimeOutcome : int {
    kForMemory = 10,    // the first attempt failed for memory, each later one for memory or connected
    kConnected,         // the first attempt and each later one connected
    kNoneRefused,       // the set-ups have fewer allocations (the census's run: all connected)
    kHandshakeFailed,   // an attempt failed otherwise
    kConnectedThenNot,  // an attempt connected, a later one did not
    kPeerDisagrees,     // the peer's report of a handshake disagrees with the attempt's outcome
    kCensusNotWritten,
};

// Three attempts on a client of its own, the first with allocation `n` of the set-ups refused;
// with `census`, that census of the first attempt is written to `census_path`.
int one_time_set_ups_with_allocation_refused(std::size_t n, ScriptedPeer& peer, const Bundle& bundle,
                                             std::vector<Stretch>* taken, const std::string& census_path) {
    Client client(bundle.path());
    std::string first;
    bool refused = false;
    {
        const orv_kestro_test_util::RefusedAllocation refusal(n, orv_kestro_test_util::Counted::InScope);
        census = taken;
        counted = Counted::OneTimeSetUps;
        first = client.attempt(peer.port());
        counted = Counted::Nothing;
        census = nullptr;
        refused = refusal.made();
    }
    bool connected = false;
    for (int i = 0; i < 3; ++i) {
        const std::string outcome = i == 0 ? first : client.attempt(peer.port());
        // Whether a call that ran out of memory reached the peer is not known: the last attempt.
        if (outcome == "error: out of memory") return connected ? kConnectedThenNot : kForMemory;
        if (outcome != "not built: out of memory" && peer.next().starts_with("OK ") != (outcome == "ok"))
            return kPeerDisagrees;
        if (outcome == "ok") {
            connected = true;
        } else if (connected) {
            return kConnectedThenNot;
        } else if (outcome != "not built: out of memory") {
            return kHandshakeFailed;
        }
        if (i == 0 && !refused) break;
    }
    if (taken != nullptr) {
        std::ofstream out(census_path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(taken->data()),
                  static_cast<std::streamsize>(taken->size() * sizeof(Stretch)));
        if (!out.flush()) return kCensusNotWritten;
    }
    if (!refused) return connected ? kNoneRefused : kHandshakeFailed;
    return first == "ok" ? kConnected : kForMemory;
}

std::string one_time_outcome_text(int code) {
    switch (code) {
        case kHandshakeFailed:
            return "an attempt failed, not for memory";
        case kConnectedThenNot:
            return "an attempt connected, a later one did not";
        case kPeerDisagrees:
            return "the peer's report disagrees with an attempt";
        case kCensusNotWritten:
            return "the census was not written";
        case kNoneRefused:
            return "nothing was refused";
        default:
            return "exit status " + std::to_string(code);
    }
}

void sweep_one_time_set_ups() {
    ScriptedPeer peer("chainpeer.py", {test_certs().path("p256.pem"), test_certs().path("p256.key")},
                      "chain peer");
    const Bundle bundle({"ca.pem"});
    const std::filesystem::path dir = make_temp_directory("tls-memory-");
    const std::string census_path = (dir / "census").string();
    ASSERT_EQ(once_calls.load(), 0) << "a one-time set-up ran before the sweep";
    // Runs `n` in a child: its outcome.
    const auto run = [&](std::size_t n, bool take_census) -> int {
        std::fflush(nullptr);
        const pid_t pid = ::fork();
        if (pid < 0) return -1;
        if (pid == 0) {
            std::vector<Stretch> taken;
            taken.reserve(4096);
            ::_exit(one_time_set_ups_with_allocation_refused(n, peer, bundle, take_census ? &taken : nullptr,
                                                             census_path));
        }
        const std::optional<int> status = wait_until(pid, std::chrono::steady_clock::now() + kBuildLimit);
        if (!status) return -2;
        return WIFEXITED(*status) ? WEXITSTATUS(*status) : -WTERMSIG(*status);
    };
    // The census: where each set-up's allocations start, in order; the last entry is their end.
    ASSERT_EQ(run(SIZE_MAX, true), kNoneRefused) << "the census's run";
    std::vector<Stretch> stretches;
    {
        std::ifstream in(census_path, std::ios::binary);
        Stretch one{};
        // A set-up that another one's call interrupts, allocating nothing, goes on where it was.
        while (in.read(reinterpret_cast<char*>(&one), sizeof one)) {
            if (stretches.empty() || stretches.back().set_up != one.set_up) stretches.push_back(one);
        }
    }
    ASSERT_GE(stretches.size(), 2u) << "no one-time set-up allocated";
    const std::size_t total = stretches.back().from;
    std::vector<std::size_t> sample;
    for (std::size_t i = 0; i + 1 < stretches.size(); ++i) {
        if (stretches[i].set_up == nullptr) continue;
        for (std::size_t n = stretches[i].from; n < stretches[i + 1].from; ++n) {
            const std::size_t k = n - stretches[i].from;
            if (k < kFirstOfEach || k % kOneTimeStride == 0) sample.push_back(n);
        }
    }
    std::size_t for_memory = 0, connected = 0;
    for (const std::size_t n : sample) {
        const int code = run(n, false);
        if (code == kForMemory) {
            ++for_memory;
        } else if (code == kConnected) {
            ++connected;
        } else {
            ADD_FAILURE() << "allocation " << n << " of " << total
                          << " refused: " << one_time_outcome_text(code);
        }
    }
    EXPECT_EQ(run(total, false), kNoneRefused) << "the census's end";
    std::printf("summary: %zu of %zu allocations refused: %zu attempts failed for memory, %zu connected\n",
                sample.size(), total, for_memory, connected);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

TEST(OutOfMemory, AOneTimeSetUpShortOfMemoryFailsAttemptsForMemoryNeverTheirHandshake) {
    if (std::getenv(kFreshProcess) != nullptr) {
        sweep_one_time_set_ups();
        return;
    }
    in_a_fresh_process("AOneTimeSetUpShortOfMemoryFailsAttemptsForMemoryNeverTheirHandshake",
                       "the one-time set-ups");
}

}  // namespace
}  // namespace orv_kestro_http_client::test
