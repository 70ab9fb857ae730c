/*
 * Runs the facade end to end on a real temporary directory: start it, register a handler, create a
 * file, expect its path first among the added ones, then clear and stop.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "filewatch/FileWatch.h"
#include "filewatch/FileWatchEventHandler.h"
#include "tests/support/FakeHost.h"
#include "tests/support/RecordingHandler.h"
#include "tests/support/TestUtil.h"

namespace {

using testutil::RecordingHandler;

TEST(Smoke, FileCreatedInRegisteredDirectoryReachesHandler)
{
    testutil::TempDir dir;
    RecordingHandler handler;  // outlives the engine, which may call it until it stops
    CFileWatch watch;
    ASSERT_TRUE(watch.Init());
    ASSERT_TRUE(watch.AddFileWatch(&handler, dir.Path()));
    // Waits until the watch is in place, so the file is not created ahead of it.
    ASSERT_TRUE(testutil::WaitFor([&] { return watch.IsFileWatched(&handler, dir.Path()); }));
    testutil::WriteFile(dir / "a.php");
    ASSERT_TRUE(testutil::WaitFor([&] { return !handler.Added().empty(); }));
    EXPECT_EQ(handler.Added().front(), dir / "a.php");
    watch.ClearFileWatch(&handler);
    watch.UnInit();
}

}  // namespace
