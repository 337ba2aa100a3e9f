/*
 * Checks that core::UniqueFd closes its descriptor once on reset, destruction or move-assignment,
 * that move and release hand ownership over, and that retry_eintr calls again only while the call
 * fails with EINTR.
 */
#include "core/fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace {

// F_GETFD fails with -1 on a descriptor that is not open.
bool is_open(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}

// Opens a pipe without owning its ends; each test hands them to a UniqueFd or closes them itself.
struct PipeFds {
  int r = -1, w = -1;
  PipeFds() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    r = fds[0];
    w = fds[1];
  }
};

TEST(UniqueFd, ClosesOnceWhenItGoesOrIsReplaced) {
  PipeFds p;
  {
    core::UniqueFd a(p.r);
    EXPECT_TRUE(a);
    a.reset(p.w);  // the read end closed, the write end held
    EXPECT_FALSE(is_open(p.r));
    EXPECT_TRUE(is_open(p.w));
  }
  EXPECT_FALSE(is_open(p.w));
}

TEST(UniqueFd, MoveHandsOverAndReleaseGivesUp) {
  PipeFds p;
  core::UniqueFd a(p.r);
  core::UniqueFd b(std::move(a));
  EXPECT_FALSE(a);  // NOLINT(bugprone-use-after-move): the moved-from state is the point
  EXPECT_EQ(b.get(), p.r);
  core::UniqueFd c(p.w);
  c = std::move(b);  // c's write end closed, the read end moved in
  EXPECT_FALSE(is_open(p.w));
  EXPECT_EQ(c.release(), p.r);
  EXPECT_FALSE(c);
  EXPECT_TRUE(is_open(p.r));  // released, not closed
  ::close(p.r);
}

TEST(RetryEintr, CallsAgainOnlyWhileInterrupted) {
  struct Case {
    int interruptions;
    int final_errno;  // 0: the last call succeeds
    int calls;
    long result;
  };
  // Each case is {EINTR failures first, final errno, expected calls, result}: {2, 0, 3, 7} fails
  // twice with EINTR, then the third call returns 7.
  const Case cases[] = {{0, 0, 1, 7}, {2, 0, 3, 7}, {0, EAGAIN, 1, -1}, {3, EBADF, 4, -1}};
  for (const Case& c : cases) {
    int calls = 0;
    const long r = core::retry_eintr([&]() -> long {
      ++calls;
      if (calls <= c.interruptions) {
        errno = EINTR;
        return -1;
      }
      if (c.final_errno != 0) {
        errno = c.final_errno;
        return -1;
      }
      return 7;
    });
    EXPECT_EQ(calls, c.calls) << c.interruptions;
    EXPECT_EQ(r, c.result);
    // A failure other than EINTR ends the loop at once, and its errno stays for the caller.
    if (c.final_errno != 0) {
      EXPECT_EQ(errno, c.final_errno);
    }
  }
}

}  // namespace
