#include "core/secrets.h"

#include <gtest/gtest.h>

namespace mivra::core {
namespace {

TEST(SecretsTest, MasksEveryOccurrenceTheLongestSecretFirst) {
  RegisterSecret("");
  RegisterSecret("AKIA0000");
  RegisterSecret("AKIA0000SECRETPART");
  EXPECT_EQ(MaskSecrets("id AKIA0000SECRETPART, key AKIA0000 and AKIA0000"), "id ***, key *** and ***");
  EXPECT_EQ(MaskSecrets("nothing here"), "nothing here");
}

}  // namespace
}  // namespace mivra::core
