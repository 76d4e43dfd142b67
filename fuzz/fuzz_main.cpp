// The libFuzzer entry of one harness (QEV_FUZZ_HARNESS names it). The
// tool's own output goes to /dev/null; libFuzzer reports on standard error.
#include "fuzz_support.h"

#include <cstdio>

namespace {
const qf::harness* g_harness = nullptr;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (!freopen("/dev/null", "w", stdout)) qf::fail("cannot silence standard output");
    g_harness = qf::find_harness(QEV_FUZZ_HARNESS);
    if (!g_harness) qf::fail("no harness " QEV_FUZZ_HARNESS);
    qf::init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return g_harness->fn(data, size); }
