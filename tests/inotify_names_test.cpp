// Mask names both ways, and the kernel's three inotify limits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <string>

#include "inotify/InotifyUtil.h"
#include "tests/support/InotifyExpect.h"

namespace {

using testutil::Thrown;

// A readable test name from a case's text, unique through its index.
std::string CaseName(const std::string& text, size_t index)
{
    // Googletest accepts only letters, digits and underscores in a parameter's name and needs each
    // to be unique. Replacing alone would not be enough, since different texts can collapse into
    // similar ones: " IN_ACCESS" at index 24 becomes "_IN_ACCESS_24", and the empty name at index
    // 23 becomes "_23".
    std::string name;
    // The cast keeps isalnum defined, because a negative char passed to it is undefined behaviour.
    for (char c : text)
        name.push_back(isalnum(static_cast<unsigned char>(c)) ? c : '_');
    return name + "_" + std::to_string(index);
}

struct NameCase {
    const char* name;
    // 0 stands for a text that is not a known name.
    uint32_t value;
};

void PrintTo(const NameCase& c, std::ostream* pOut)
{
    *pOut << (c.name[0] == '\0' ? "(empty)" : c.name) << " -> 0x" << std::hex << c.value;
}

class MaskByName : public ::testing::TestWithParam<NameCase> {};

TEST_P(MaskByName, GivesTheValueOfExactlyOneName)
{
    EXPECT_EQ(InotifyEvent::GetMaskByName(GetParam().name), GetParam().value) << GetParam().name;
}

// The combined names have values of their own: IN_CLOSE is 0x8 | 0x10 = 0x18 and IN_MOVE is 0x40 |
// 0x80 = 0xC0. IN_MASK_ADD and IN_EXCL_UNLINK are real kernel flags, yet the lookup is expected to
// answer 0 for them.
INSTANTIATE_TEST_SUITE_P(
    Names, MaskByName,
    ::testing::Values(NameCase{"IN_ACCESS", 0x1}, NameCase{"IN_MODIFY", 0x2}, NameCase{"IN_ATTRIB", 0x4},
                      NameCase{"IN_CLOSE_WRITE", 0x8}, NameCase{"IN_CLOSE_NOWRITE", 0x10}, NameCase{"IN_OPEN", 0x20},
                      NameCase{"IN_MOVED_FROM", 0x40}, NameCase{"IN_MOVED_TO", 0x80}, NameCase{"IN_CREATE", 0x100},
                      NameCase{"IN_DELETE", 0x200}, NameCase{"IN_DELETE_SELF", 0x400}, NameCase{"IN_MOVE_SELF", 0x800},
                      NameCase{"IN_UNMOUNT", 0x2000}, NameCase{"IN_Q_OVERFLOW", 0x4000}, NameCase{"IN_IGNORED", 0x8000},
                      NameCase{"IN_CLOSE", 0x18}, NameCase{"IN_MOVE", 0xC0}, NameCase{"IN_ALL_EVENTS", 0xFFF},
                      NameCase{"IN_ONLYDIR", 0x1000000}, NameCase{"IN_DONT_FOLLOW", 0x2000000},
                      NameCase{"IN_ISDIR", 0x40000000}, NameCase{"IN_ONESHOT", 0x80000000},
                      // Not names: another case, blanks, lists, nothing, a bit without a name.
                      NameCase{"in_access", 0}, NameCase{"", 0}, NameCase{" IN_ACCESS", 0}, NameCase{"IN_ACCESS ", 0},
                      NameCase{"IN_ACCESS,IN_MODIFY", 0}, NameCase{"IN_MASK_ADD", 0}, NameCase{"IN_EXCL_UNLINK", 0}),
    [](const ::testing::TestParamInfo<NameCase>& info) { return CaseName(info.param.name, info.index); });

struct DumpCase {
    uint32_t mask;
    const char* text;
};

void PrintTo(const DumpCase& c, std::ostream* pOut)
{
    *pOut << "0x" << std::hex << c.mask;
}

class DumpTypes : public ::testing::TestWithParam<DumpCase> {};

TEST_P(DumpTypes, NamesTheMaskInTheFixedOrder)
{
    // The string starts filled so that the test also proves the result replaces the old text: for
    // mask 0 it must end up empty, not "left over".
    std::string text = "left over";
    InotifyEvent::DumpTypes(GetParam().mask, text);
    EXPECT_EQ(text, GetParam().text) << std::hex << GetParam().mask;
}

// A combined name replaces its parts only when all its bits are set: 0x18 gives IN_CLOSE, while
// 0x48 has one half each of IN_CLOSE and IN_MOVE and gives the two single names. 0x7FF lacks
// 0x800, so IN_ALL_EVENTS does not apply and the parts are listed. The order is not that of the
// bits: 0x808 names IN_MOVE_SELF before IN_CLOSE_WRITE. A bit without a name, such as 0x1000, adds
// nothing.
INSTANTIATE_TEST_SUITE_P(
    Masks, DumpTypes,
    ::testing::Values(DumpCase{0, ""}, DumpCase{0x1000, ""}, DumpCase{IN_CREATE | IN_ISDIR, "IN_CREATE,IN_ISDIR"},
                      DumpCase{0xFFF, "IN_ALL_EVENTS"}, DumpCase{0xFFF | IN_ONESHOT, "IN_ALL_EVENTS,IN_ONESHOT"},
                      DumpCase{0x18, "IN_CLOSE"}, DumpCase{0xC0, "IN_MOVE"},
                      DumpCase{0x48, "IN_CLOSE_WRITE,IN_MOVED_FROM"}, DumpCase{0x808, "IN_MOVE_SELF,IN_CLOSE_WRITE"},
                      DumpCase{0x10, "IN_CLOSE_NOWRITE"}, DumpCase{0x80, "IN_MOVED_TO"},
                      DumpCase{0x83CA, "IN_MODIFY,IN_CREATE,IN_DELETE,IN_CLOSE_WRITE,IN_MOVE,IN_IGNORED"},
                      DumpCase{0x7FF,
                               "IN_ACCESS,IN_MODIFY,IN_ATTRIB,IN_CREATE,IN_DELETE,IN_DELETE_SELF,IN_OPEN,"
                               "IN_CLOSE,IN_MOVE"},
                      DumpCase{0xFFFFFFFF,
                               "IN_ALL_EVENTS,IN_UNMOUNT,IN_Q_OVERFLOW,IN_IGNORED,IN_ISDIR,IN_ONESHOT,IN_DONT_FOLLOW,"
                               "IN_ONLYDIR"}),
    [](const ::testing::TestParamInfo<DumpCase>& info) {
        // The mask is written in decimal here, so 0x1000 at index 1 is named "4096_1".
        return CaseName(std::to_string(info.param.mask), info.index);
    });

TEST(DumpTypesOfEvent, UsesTheEventsOwnMask)
{
    // Zeroing the record leaves len at 0, so the event has no name to read behind the header.
    inotify_event raw{};
    raw.wd = 1;
    raw.mask = IN_MOVED_TO | IN_ISDIR;
    InotifyEvent evt(&raw, nullptr);
    std::string text;
    evt.DumpTypes(text);
    EXPECT_EQ(text, "IN_MOVED_TO,IN_ISDIR");
}

struct CapCase {
    InotifyCapability_t cap;
    const char* file;
};

void PrintTo(const CapCase& c, std::ostream* pOut)
{
    *pOut << c.file;
}

class Capability : public ::testing::TestWithParam<CapCase> {};

TEST_P(Capability, ReadsTheNumberInTheKernelsFile)
{
    // The expected number is read from the file directly, without the class under test, so a wrong
    // path and a wrong parse both show up.
    const std::string path = std::string("/proc/sys/fs/inotify/") + GetParam().file;
    EXPECT_EQ(Inotify::GetCapabilityPath(GetParam().cap), path);
    unsigned int expected = 0;
    FILE* f = fopen(path.c_str(), "r");
    // This must stop the test, because fscanf on a null FILE is undefined.
    ASSERT_NE(f, nullptr) << path;
    ASSERT_EQ(fscanf(f, "%u", &expected), 1);
    fclose(f);
    EXPECT_EQ(Inotify::GetCapability(GetParam().cap), expected);
}

INSTANTIATE_TEST_SUITE_P(Limits, Capability,
                         ::testing::Values(CapCase{IN_CAP_MAX_QUEUED_EVENTS, "max_queued_events"},
                                           CapCase{IN_CAP_MAX_USER_INSTANCES, "max_user_instances"},
                                           CapCase{IN_CAP_MAX_USER_WATCHES, "max_user_watches"}),
                         [](const ::testing::TestParamInfo<CapCase>& info) { return std::string(info.param.file); });

TEST(CapabilityErrors, UnknownKindThrowsBeforeAnyFileIsOpened)
{
    const std::string msg =
        "static std::string Inotify::GetCapabilityPath(InotifyCapability_t): unknown capability type";
    // fcntl with F_GETFD fails on a number that is not open, so adding up the successes counts the
    // open descriptors below 1024.
    const int fds = [] {
        int n = 0;
        for (int fd = 0; fd < 1024; ++fd)
            n += (fcntl(fd, F_GETFD) != -1);
        return n;
    }();
    // The unary plus turns each lambda into a plain function pointer. Without it the three would
    // have three different types and could not share one initializer list.
    for (auto fn : {+[] { Inotify::GetCapabilityPath(static_cast<InotifyCapability_t>(3)); },
                    +[] { Inotify::GetCapability(static_cast<InotifyCapability_t>(3)); },
                    +[] { Inotify::SetCapability(static_cast<InotifyCapability_t>(3), 1); }}) {
        InotifyException e = Thrown(fn);
        EXPECT_EQ(e.GetMessage(), msg);
        EXPECT_EQ(e.GetErrorNumber(), EINVAL);
        EXPECT_EQ(e.GetSource(), nullptr);
    }
    int after = 0;
    // The same count again: a file left open on the way to one of the exceptions would make it
    // larger.
    for (int fd = 0; fd < 1024; ++fd)
        after += (fcntl(fd, F_GETFD) != -1);
    EXPECT_EQ(after, fds);
}

// Runs fn in a child that has given up root; the child exits 0 when fn's checks hold.
int InUnprivilegedChild(int (*fn)())
{
    pid_t pid = fork();
    if (pid == 0) {
        // The group has to go first, since after setuid the process may no longer change it. Exit
        // code 100 lies outside the checks' own numbers, so the caller can tell a failed drop from
        // a failed check.
        if (getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(100);
        // _exit skips the exit handlers and the stdio buffers copied from the parent, which would
        // otherwise be run and flushed twice.
        _exit(fn());
    }
    int status = 0;
    // A child killed by a signal also gives -1, a value no exit code can take.
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

TEST(CapabilityErrors, SetAsUnprivilegedUserThrowsWithTheOpensErrno)
{
    // Each way to fail has its own code: 1 message, 2 errno, 3 source, 4 changed limit, 5 no
    // exception.
    const int rc = InUnprivilegedChild([] {
        const uint32_t before = Inotify::GetCapability(IN_CAP_MAX_USER_WATCHES);
        try {
            Inotify::SetCapability(IN_CAP_MAX_USER_WATCHES, before + 1);
        } catch (const InotifyException& e) {
            if (e.GetMessage() !=
                "static void Inotify::SetCapability(InotifyCapability_t, uint32_t): cannot set "
                "capability")
                return 1;
            if (e.GetErrorNumber() != EACCES) return 2;
            if (e.GetSource() != nullptr) return 3;
            return Inotify::GetCapability(IN_CAP_MAX_USER_WATCHES) == before ? 0 : 4;
        }
        return 5;
    });
    if (rc == 100) GTEST_SKIP() << "cannot drop to an unprivileged user";
    EXPECT_EQ(rc, 0);
}

// The kernel checks the value only when the buffered text is flushed at close: a refused value
// must not pass for success. (The kernel takes no part of a refused write, so nothing changes.)
TEST(CapabilityErrors, ValueRefusedByTheKernelThrowsWithItsErrno)
{
    // Without root the open itself would fail, and the kernel would not get to judge the value.
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    const uint32_t current = Inotify::GetCapability(IN_CAP_MAX_QUEUED_EVENTS);
    // The value is the largest uint32_t, 2^32 - 1, which does not fit the signed number the kernel
    // keeps for this limit.
    InotifyException e = Thrown([] { Inotify::SetCapability(IN_CAP_MAX_QUEUED_EVENTS, 4294967295u); });
    EXPECT_EQ(e.GetMessage(),
              "static void Inotify::SetCapability(InotifyCapability_t, uint32_t): cannot set capability");
    EXPECT_EQ(e.GetErrorNumber(), EINVAL);
    EXPECT_EQ(Inotify::GetCapability(IN_CAP_MAX_QUEUED_EVENTS), current);
}

}  // namespace
