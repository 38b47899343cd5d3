#include "core/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace mivra::core {
namespace {

// The test vectors of RFC 4648 section 10, and bytes that differ between the two alphabets.
TEST(Base64Test, EncodesTheRfcVectorsInBothAlphabets) {
  struct Case {
    std::string data, standard, url;
  };
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Base64Encode(c.data), c.standard) << c.data;
    EXPECT_EQ(Base64UrlEncode(c.data), c.url) << c.data;
    EXPECT_EQ(Base64Decode(c.standard).value_or("<error>"), c.data) << c.standard;
  }
}

TEST(Base64Test, DecodingRefusesBadInputAtItsPosition) {
  EXPECT_EQ(Base64Decode("Zm9v\r\nYmFy").value_or("<error>"), "foobar");
  const std::pair<std::string, std::string> refused[] = {
      {"Zm9v-_", "illegal base64 data at input byte 4"},
      {"Zg=", "illegal base64 data at input byte 3"},
      {"Zg==Zg==", "illegal base64 data at input byte 4"},
      {"=", "illegal base64 data at input byte 0"},
  };
  for (const auto& [text, message] : refused) {
    const auto decoded = Base64Decode(text);
    ASSERT_FALSE(decoded) << text;
    EXPECT_EQ(decoded.error().Message(), message) << text;
  }
}

}  // namespace
}  // namespace mivra::core
