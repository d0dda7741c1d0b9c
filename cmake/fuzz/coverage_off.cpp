// Edge and comparison callbacks for the test programs of a fuzz-instrumented tree. The tests run
// the same instrumented objects as the fuzz targets but without libFuzzer, so every callback is a
// plain return. Compiled without coverage instrumentation (see cmake/Orv.cmake).
#include <cstdint>

#define ORV_COVERAGE_OFF extern "C" __attribute__((no_sanitize_address, no_sanitize_undefined)) void

ORV_COVERAGE_OFF __sanitizer_cov_trace_pc() {}
ORV_COVERAGE_OFF __sanitizer_cov_trace_cmp1(uint8_t, uint8_t) {}
ORV_COVERAGE_OFF __sanitizer_cov_trace_cmp2(uint16_t, uint16_t) {}
ORV_COVERAGE_OFF __sanitizer_cov_trace_cmp4(uint32_t, uint32_t) {}
ORV_COVERAGE_OFF __sanitizer_cov_trace_cmp8(uint64_t, uint64_t) {}
ORV_COVERAGE_OFF __sanitizer_cov_trace_const_cmp1(uint8_t, uint8_t) {}
ORV_COVERAGE_OFF __sanitizer_cov_trace_const_cmp2(uint16_t, uint16_t) {}
ORV_COVERAGE_OFF __sanitizer_cov_trace_const_cmp4(uint32_t, uint32_t) {}
ORV_COVERAGE_OFF __sanitizer_cov_trace_const_cmp8(uint64_t, uint64_t) {}
ORV_COVERAGE_OFF __sanitizer_cov_trace_cmpf(float, float) {}
ORV_COVERAGE_OFF __sanitizer_cov_trace_cmpd(double, double) {}
ORV_COVERAGE_OFF __sanitizer_cov_trace_switch(uint64_t, uint64_t*) {}
