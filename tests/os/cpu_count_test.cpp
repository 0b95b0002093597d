#include "os/cpu_count.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <string>

#include "support/test_support.h"

namespace vorlax {
namespace {

// nproc counts what the affinity mask allows, as a CI job pinned to a few
// cores or `taskset` sets it.
TEST(CpuCount, CountsTheProcessorsThisProcessMayRunOn) {
    const auto nproc = test::run_program("nproc", {});
    ASSERT_EQ(nproc.status, 0) << nproc.err;
    EXPECT_EQ(usable_cpu_count(), static_cast<unsigned>(std::stoul(nproc.out)));

    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
    int first = 0;
    while (!CPU_ISSET(first, &allowed))
        ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    const unsigned pinned = usable_cpu_count();
    ::sched_setaffinity(0, sizeof allowed, &allowed);
    EXPECT_EQ(pinned, 1u);
}

}  // namespace
}  // namespace vorlax
