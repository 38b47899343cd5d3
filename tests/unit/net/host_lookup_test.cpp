/*
 * Checks the wording of a failed host lookup through a table that pairs resolver statuses with
 * errno values, all for one fixed host name.
 */
#include "net/host_lookup.h"

#include <gtest/gtest.h>
#include <netdb.h>

#include <cerrno>

namespace mivra::net {
namespace {

TEST(HostLookupErrorTest, TellsWhatHappenedToTheLookup) {
  struct Case {
    int status;
    int error_number;
    const char* message;
  };
  // Beside EAI_SYSTEM the errno picks the text: ETIMEDOUT and EMFILE have wording of their own,
  // while EBUSY and 0 fall back to the one that EAI_AGAIN and EAI_FAIL give.
  const Case cases[] = {
      {EAI_NONAME, 0, "lookup db.example: no such host"},
      {EAI_NODATA, 0, "lookup db.example: no such host"},
      {EAI_AGAIN, EAGAIN, "lookup db.example: server misbehaving"},
      {EAI_FAIL, 0, "lookup db.example: server misbehaving"},
      // A module of another C library left an unrelated errno behind.
      {EAI_SYSTEM, EBUSY, "lookup db.example: server misbehaving"},
      {EAI_SYSTEM, 0, "lookup db.example: server misbehaving"},
      {EAI_SYSTEM, ETIMEDOUT, "lookup db.example: i/o timeout"},
      {EAI_SYSTEM, EMFILE, "lookup db.example: too many open files"},
      {EAI_SERVICE, 0, "lookup db.example: servname not supported for ai_socktype"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HostLookupError("db.example", c.status, c.error_number).Message(), c.message) << c.status;
  }
}

}  // namespace
}  // namespace mivra::net
