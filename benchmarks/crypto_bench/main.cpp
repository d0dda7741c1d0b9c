// crypto_bench: ORV-LC beside OpenSSL's libcrypto on the same inputs, in one run.
//
// Repetitions (--benchmark_repetitions=N) run interleaved in a random order unless
// --benchmark_enable_random_interleaving says otherwise, so that both sides of a row meet the same
// spells of load on a shared machine.
//
// Naming: every benchmark is registered as "<row>/ours" or "<row>/openssl" (for example
// "SHA-256/16KiB/ours"). After the usual console output the program prints one line per row with
// both CPU times per iteration and the ratio ours/openssl (below 1 means ours is faster). With
// --benchmark_repetitions=N the table takes each side's fastest repetition, which is the figure
// least disturbed by other load on the machine. Add rows by adding a <area>_bench.cpp file to this
// directory that registers benchmarks under that naming.
//
// Rows that compare two of ORV-LC's own paths are registered as "<row>/portable" and "<row>/avx2";
// a second table pairs them with the speed-up portable/avx2 (above 1 means the AVX2 path is faster)
// and, where the rows report a "cycles" counter, the time-stamp-counter cycles per operation.
//
// Processor classes: one run prints the tables twice, first with the processor's own paths and
// then in the AVX2 class, where both libraries are held to what a processor with AVX2, BMI2, ADX,
// SHA and 256-bit VAES/VPCLMULQDQ but no AVX-512 offers. Both libraries read OPENSSL_ia32cap when
// they load, before main, so the second table comes from a fresh copy of this program started
// with the mask in its environment. --cpu_class=default or --cpu_class=avx2 prints one table;
// when OPENSSL_ia32cap is already set (and no --cpu_class is given) the program prints the one
// table of that mask. On a processor without AVX-512 the mask changes nothing and the second
// table is left out.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.iterations == 0 || run.error_occurred) continue;
            std::string name = run.benchmark_name();
            size_t slash = name.rfind('/');
            if (slash == std::string::npos) continue;
            std::string row = name.substr(0, slash), impl = name.substr(slash + 1);
            // Rows keep the order in which their benchmarks were registered, whatever order
            // the runs came in (repetitions are interleaved).
            auto [first, fresh_row] = first_family_.emplace(row, run.family_index);
            if (fresh_row) {
                order_.push_back(row);
            } else if (run.family_index < first->second) {
                first->second = run.family_index;
            }
            double ns = run.cpu_accumulated_time / static_cast<double>(run.iterations) * 1e9;
            auto [it, fresh] = times_[row].emplace(impl, ns);
            if (!fresh && ns < it->second) it->second = ns;
            auto counter = run.counters.find("cycles");
            if (counter != run.counters.end()) {
                double c = counter->second.value;
                auto [ct, cfresh] = cycles_[row].emplace(impl, c);
                if (!cfresh && c < ct->second) ct->second = c;
            }
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        std::stable_sort(order_.begin(), order_.end(), [this](const std::string& a, const std::string& b) {
            return first_family_[a] < first_family_[b];
        });
        std::printf("\n%-34s %14s %14s %14s\n", "row", "ours (ns)", "openssl (ns)", "ours/openssl");
        for (const std::string& row : order_) {
            const auto& t = times_[row];
            auto ours = t.find("ours"), ref = t.find("openssl");
            if (ours == t.end() || ref == t.end()) continue;
            std::printf("%-34s %14.1f %14.1f %14.3f\n", row.c_str(), ours->second, ref->second,
                        ours->second / ref->second);
        }
        bool header = false;
        for (const std::string& row : order_) {
            const auto& t = times_[row];
            auto portable = t.find("portable"), avx2 = t.find("avx2");
            if (portable == t.end() || avx2 == t.end()) continue;
            if (!header) {
                std::printf("\n%-44s %13s %13s %13s %13s %9s\n", "row", "portable (ns)", "avx2 (ns)",
                            "portable cyc", "avx2 cyc", "speed-up");
                header = true;
            }
            double cp = cycle_of(row, "portable"), ca = cycle_of(row, "avx2");
            std::printf("%-44s %13.1f %13.1f %13.0f %13.0f %9.2f\n", row.c_str(), portable->second,
                        avx2->second, cp, ca, portable->second / avx2->second);
        }
    }

private:
    // The fewest cycles per operation of one side of a row, or 0 when it reports none.
    double cycle_of(const std::string& row, const char* impl) {
        auto r = cycles_.find(row);
        if (r == cycles_.end()) return 0;
        auto c = r->second.find(impl);
        return c == r->second.end() ? 0 : c->second;
    }

    std::vector<std::string> order_;
    std::map<std::string, int64_t> first_family_;
    std::map<std::string, std::map<std::string, double>> cycles_;
    std::map<std::string, std::map<std::string, double>> times_;
};

}  // namespace

namespace {

// Clears AVX-512 F/DQ/IFMA/PF/ER/CD/BW/VL in the leaf-7 EBX half of the second capability pair
// and AVX512_VBMI/VBMI2/VNNI/BITALG/VPOPCNTDQ in its ECX half; AVX2, BMI1/2, ADX, SHA and the
// 256-bit VAES/VPCLMULQDQ bits stay.
constexpr const char* kAvx2ClassMask = ":~0x5842dc230000";
constexpr const char* kClassFlag = "--cpu_class=";
constexpr const char* kRepetitionsFlag = "--benchmark_repetitions";
constexpr const char* kInterleavingFlag = "--benchmark_enable_random_interleaving";

// Replaces this process with a fresh copy of the program (so that both libraries read the
// environment again) with `args`; returns only when that fails.
int reexec(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::fflush(nullptr);
    execv("/proc/self/exe", argv.data());
    std::perror("crypto_bench: re-exec");
    return 1;
}

// Runs a fresh copy with `args` and waits for it; returns its exit status.
int run_child(const std::vector<std::string>& args) {
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        std::perror("crypto_bench: fork");
        return 1;
    }
    if (pid == 0) _exit(reexec(args));
    int status = 0;
    if (waitpid(pid, &status, 0) < 0) return 1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

int run_tables(int argc, char** argv, const char* title) {
    std::printf("==== %s ====\n", title);
    std::fflush(stdout);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Our own flag is taken out before the benchmark library sees the arguments.
    std::string cpu_class;
    std::vector<std::string> rest;  // the other arguments, program name first
    bool repeated = false, interleaving_given = false;
    for (int i = 0; i < argc; i++) {
        if (i > 0 && std::strncmp(argv[i], kClassFlag, std::strlen(kClassFlag)) == 0) {
            cpu_class = argv[i] + std::strlen(kClassFlag);
        } else {
            rest.emplace_back(argv[i]);
            repeated |= std::strncmp(argv[i], kRepetitionsFlag, std::strlen(kRepetitionsFlag)) == 0;
            interleaving_given |=
                std::strncmp(argv[i], kInterleavingFlag, std::strlen(kInterleavingFlag)) == 0;
        }
    }
    if (repeated && !interleaving_given) rest.push_back(std::string(kInterleavingFlag) + "=true");
    if (!cpu_class.empty() && cpu_class != "default" && cpu_class != "avx2") {
        std::fprintf(stderr, "crypto_bench: --cpu_class takes default or avx2\n");
        return 1;
    }
    std::vector<char*> bench_argv;
    for (std::string& a : rest) bench_argv.push_back(a.data());
    int bench_argc = static_cast<int>(bench_argv.size());
    bench_argv.push_back(nullptr);

    const char* env = std::getenv("OPENSSL_ia32cap");
    std::vector<std::string> again = rest;
    again.push_back(std::string(kClassFlag) + (cpu_class.empty() ? "avx2" : cpu_class));
    if (cpu_class == "default") {
        if (env != nullptr) {
            unsetenv("OPENSSL_ia32cap");
            return reexec(again);
        }
        return run_tables(bench_argc, bench_argv.data(), "default: the processor's own paths");
    }
    if (cpu_class == "avx2") {
        if (env == nullptr || std::strcmp(env, kAvx2ClassMask) != 0) {
            setenv("OPENSSL_ia32cap", kAvx2ClassMask, 1);
            return reexec(again);
        }
        return run_tables(bench_argc, bench_argv.data(),
                          "AVX2 class: both libraries under OPENSSL_ia32cap=:~0x5842dc230000");
    }
    if (env != nullptr) {
        std::string title = std::string("both libraries under OPENSSL_ia32cap=") + env;
        return run_tables(bench_argc, bench_argv.data(), title.c_str());
    }
    int rc = run_tables(bench_argc, bench_argv.data(), "default: the processor's own paths");
    if (rc != 0) return rc;
    if (!__builtin_cpu_supports("avx512f")) {
        std::printf("\n(no AVX-512 on this processor: the AVX2-class table equals the default one)\n");
        return 0;
    }
    std::printf("\n");
    setenv("OPENSSL_ia32cap", kAvx2ClassMask, 1);
    return run_child(again);
}
