// crypto_bench: ORV-LC beside OpenSSL's libcrypto on the same inputs, in one run.
//
// Naming: every benchmark is registered as "<row>/ours" or "<row>/openssl" (for example
// "SHA-256/16KiB/ours"). After the usual console output the program prints one line per row with
// both CPU times per iteration and the ratio ours/openssl (below 1 means ours is faster). With
// --benchmark_repetitions=N the table takes each side's fastest repetition, which is the figure
// least disturbed by other load on the machine. Add rows by adding a <area>_bench.cpp file to this
// directory that registers benchmarks under that naming.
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
    }

private:
    std::vector<std::string> order_;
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
