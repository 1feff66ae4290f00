/*
 * Checks UniqueFd ownership by asking fcntl whether a descriptor is still open after a move, a
 * reset, a release and the end of a scope.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "corvane/base/unique_fd.h"

namespace corvane {
namespace {

bool is_open(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}

int open_null() {
  return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

TEST(UniqueFd, ClosesWhatItOwnsOnce) {
  int a = open_null();
  {
    UniqueFd held(a);
    EXPECT_TRUE(held.valid());
    UniqueFd moved(std::move(held));
    EXPECT_FALSE(held.valid());
    EXPECT_EQ(moved.get(), a);
    EXPECT_TRUE(is_open(a));
  }
  EXPECT_FALSE(is_open(a));

  int b = open_null();
  int c = open_null();
  UniqueFd fd(b);
  // reset closes the old descriptor b before taking c; release hands c back unclosed, so the test
  // closes it itself.
  fd.reset(c);
  EXPECT_FALSE(is_open(b));
  int released = fd.release();
  EXPECT_EQ(released, c);
  EXPECT_FALSE(fd.valid());
  EXPECT_TRUE(is_open(c));
  ::close(c);
}

}  // namespace
}  // namespace corvane
