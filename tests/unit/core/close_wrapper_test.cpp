#include "core/close_wrapper.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "core/unique_fd.h"
#include "support/test_log.h"

namespace mivra::core {
namespace {

using ::testing::HasSubstr;

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// A connection-like resource whose close fails.
struct FailingConnection {
  int closes = 0;
  Result<void> Close() {
    ++closes;
    return std::unexpected(Error("connection reset by peer"));
  }
};

TEST(CloseWrapperTest, ClosesEveryPresentResourceAndLogsFailures) {
  testing::ClearTestLog();
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const int read_number = pipe_fds[0];
  const int write_number = pipe_fds[1];
  int write_end = pipe_fds[1];
  UniqueFd owned(::dup(read_number));
  const int owned_number = owned.Get();
  std::FILE* stream = ::tmpfile();
  ASSERT_NE(stream, nullptr);
  int stale = ::dup(read_number);
  ::close(stale);  // already closed: closing it again fails
  int absent = -1;
  FailingConnection connection;
  FailingConnection* no_connection = nullptr;

  CloseWrapper(pipe_fds[0], stale, owned, stream, connection, absent, no_connection, write_end);

  EXPECT_FALSE(isOpen(read_number));
  EXPECT_FALSE(isOpen(write_number));
  EXPECT_FALSE(isOpen(owned_number));
  EXPECT_EQ(pipe_fds[0], -1);
  EXPECT_EQ(write_end, -1) << "closed descriptors are marked, so a second close does nothing";
  EXPECT_EQ(stream, nullptr);
  EXPECT_FALSE(owned.Valid());
  EXPECT_EQ(connection.closes, 1);
  const std::string log = testing::TestLogContents();
  EXPECT_THAT(log, HasSubstr("failed to close output resource: close: bad file descriptor"));
  EXPECT_THAT(log, HasSubstr("failed to close output resource: connection reset by peer"));
}

}  // namespace
}  // namespace mivra::core
