/* The wake-up channel's byte accounting, on a real socket pair. */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "wakechannel.h"

namespace {

// Counts the bytes left in fd by consuming them, so a second call returns 0. The descriptor must
// be non-blocking: the loop ends when read returns -1 on an empty channel, and a blocking one
// would hang there.
int
pending (int fd)
{
  char buf[64];
  int n = 0;
  ssize_t r;
  while ((r = read (fd, buf, sizeof buf)) > 0)
    n += r;
  return n;
}

class WakeChannelTest : public ::testing::Test {
protected:
  void SetUp () override
  {
    ASSERT_TRUE (quorvel_wake_channel_open (&rd, &wr));
  }
  void TearDown () override
  {
    quorvel_wake_channel_close (&rd, &wr);
  }
  // -1 stands for no open end, the same value close writes back.
  int rd = -1, wr = -1;
};

TEST_F (WakeChannelTest, OpenGivesNonBlockingCloseOnExecEnds)
{
  for (int fd : {rd, wr}) {
    EXPECT_EQ (fcntl (fd, F_GETFL) & O_NONBLOCK, O_NONBLOCK);
    /* a program the application starts must not inherit them */
    EXPECT_EQ (fcntl (fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  }
}

TEST_F (WakeChannelTest, TwoSignalsThenOneWakeLeavesOneByte)
{
  int dev = eventfd (1, EFD_NONBLOCK);  /* ready for POLLIN as well */
  gshort revents = 0;
  gint res = 0;

  quorvel_wake_channel_signal (wr);
  quorvel_wake_channel_signal (wr);
  // Both descriptors are ready here, so WOKEN also shows that a wake wins over the device.
  EXPECT_EQ (quorvel_wake_channel_wait (rd, dev, POLLIN, &revents, &res),
      QUORVEL_WAIT_WOKEN);
  // Two bytes were written and the wait took one, so 2 - 1 = 1 remains for a later wait.
  EXPECT_EQ (pending (rd), 1);
  close (dev);
}

TEST_F (WakeChannelTest, DrainTakesEveryPendingByte)
{
  for (int i = 0; i < 3; i++)
    quorvel_wake_channel_signal (wr);
  quorvel_wake_channel_drain (rd);
  EXPECT_EQ (pending (rd), 0);
  /* draining an empty channel returns at once */
  quorvel_wake_channel_drain (rd);
}

TEST_F (WakeChannelTest, WaitWithoutWakeReportsTheDevice)
{
  // The starting count of 1 makes the eventfd readable at once, so the wait has something to
  // return for without a signal.
  int dev = eventfd (1, EFD_NONBLOCK);
  gshort revents = 0;
  gint res = 0;

  EXPECT_EQ (quorvel_wake_channel_wait (rd, dev, POLLIN, &revents, &res),
      QUORVEL_WAIT_READY);
  EXPECT_TRUE (revents & POLLIN);
  close (dev);
}

TEST (WakeChannelClosed, OperationsTouchNoDescriptor)
{
  int probe[2];
  ASSERT_EQ (pipe (probe), 0);
  int rd = -1, wr = -1;

  /* with no channel open nothing may be written or read anywhere */
  quorvel_wake_channel_signal (wr);
  quorvel_wake_channel_drain (rd);
  quorvel_wake_channel_close (&rd, &wr);
  EXPECT_EQ (rd, -1);
  EXPECT_EQ (wr, -1);
  // F_GETFD fails with -1 on a closed descriptor, so any other result means the pipe end is still
  // open.
  EXPECT_NE (fcntl (probe[0], F_GETFD), -1);
  EXPECT_NE (fcntl (probe[1], F_GETFD), -1);
  close (probe[0]);
  close (probe[1]);
}

TEST (WakeChannelClosed, CloseResetsFields)
{
  int rd = -1, wr = -1;
  ASSERT_TRUE (quorvel_wake_channel_open (&rd, &wr));
  // Keep the number, since close overwrites rd and the last check needs it to prove the descriptor
  // itself was released.
  int old_rd = rd;
  quorvel_wake_channel_close (&rd, &wr);
  EXPECT_EQ (rd, -1);
  EXPECT_EQ (wr, -1);
  EXPECT_EQ (fcntl (old_rd, F_GETFD), -1);
}

}  // namespace
