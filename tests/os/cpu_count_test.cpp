#include "os/cpu_count.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <sched.h>
#endif

#include <bit>
#include <string>

#include "support/test_support.h"

namespace vorlax {
namespace {

#ifdef _WIN32
// The processors Windows lets this process run on (its affinity mask), as a
// job pinned to a few cores or `start /affinity` sets it: one of them alone
// counts as one.
TEST(CpuCount, CountsTheProcessorsThisProcessMayRunOn) {
    DWORD_PTR allowed = 0;
    DWORD_PTR system = 0;
    ASSERT_TRUE(::GetProcessAffinityMask(::GetCurrentProcess(), &allowed, &system));
    EXPECT_EQ(usable_cpu_count(), static_cast<unsigned>(std::popcount(allowed)));
    const DWORD_PTR first = allowed & (~allowed + 1);
    ASSERT_TRUE(::SetProcessAffinityMask(::GetCurrentProcess(), first));
    const unsigned pinned = usable_cpu_count();
    ::SetProcessAffinityMask(::GetCurrentProcess(), allowed);
    EXPECT_EQ(pinned, 1u);
}
#else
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
#endif

}  // namespace
}  // namespace vorlax
