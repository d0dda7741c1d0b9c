// crypto_bench: ORV-LC beside OpenSSL's libcrypto on the same inputs, in one run.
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
#include <benchmark/benchmark.h>

#include <cstdio>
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
            if (times_.find(row) == times_.end()) order_.push_back(row);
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
    std::map<std::string, std::map<std::string, double>> cycles_;
    std::map<std::string, std::map<std::string, double>> times_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
