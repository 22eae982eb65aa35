// The checks of GMediaRenderPeer that use GoogleTest: the benchmarks that start the renderer build
// GMediaRenderPeer.cpp without it.
#include "support/GMediaRenderPeer.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace mv::test {

void GMediaRenderPeer::expectInnerPassed(const InnerRun& run)
{
    ASSERT_TRUE(run.started) << run.output.toStdString();
    ASSERT_TRUE(run.finished) << "the inner test did not finish:\n" << run.output.toStdString();
    EXPECT_EQ(run.exitCode, 0) << run.output.toStdString();
    const bool skipped = run.output.contains("[  SKIPPED ] 1 test");
    EXPECT_TRUE(run.output.contains("[  PASSED  ] 1 test") || (skipped && !peersMustRun()))
        << run.output.toStdString();
    std::printf("%s\n", qPrintable(run.output));
}

} // namespace mv::test
