#include "docker/aws_sigv4.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace mivra::docker {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

constexpr const char* kExampleSecret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";

std::string hexOf(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 0xf];
  }
  return hex;
}

// The key derivation examples of AWS's Signature Version 4 documentation.
TEST(AwsSigV4Test, DerivesThePublishedSigningKeys) {
  struct Case {
    const char* date;
    const char* key_hex;
  };
  for (const Case& c : {Case{"20120215", "f4780e2d9f65fa895f9c67b32ce1baf0b0d8a43505a000a1a9e090d414db404d"},
                        Case{"20150830", "c4afb1cc5771d871763a393e44b703571b55cc28424d1a5e86da6ed3c154a4b9"}}) {
    auto key = DeriveSigningKey(kExampleSecret, c.date, "us-east-1", "iam");
    ASSERT_TRUE(key.has_value()) << key.error().Message();
    EXPECT_EQ(hexOf(*key), c.key_hex) << c.date;
  }
}

// AWS's published example requests with their canonical request hashes and signatures: the IAM
// ListUsers request of the signing guide and the S3 GetObject request with a payload hash header.
TEST(AwsSigV4Test, SignsThePublishedExampleRequests) {
  const std::string empty_hash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  struct Case {
    net::Request request;
    AwsCredentials credentials;
    const char* region;
    const char* service;
    system_clock::time_point time;
    const char* canonical_request_hash;
    const char* authorization;
  };
  const Case cases[] = {
      {net::Request{"GET",
                    "https://iam.amazonaws.com/?Action=ListUsers&Version=2010-05-08",
                    {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}},
                    ""},
       {"AKIDEXAMPLE", kExampleSecret},
       "us-east-1",
       "iam",
       sys_days{2015y / 8 / 30} + 12h + 36min,
       "f536975d06c0309214f805bb90ccff089219ecd68b2577efef23edd43b7e1a59",
       "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/iam/aws4_request, "
       "SignedHeaders=content-type;host;x-amz-date, "
       "Signature=5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7"},
      {net::Request{"GET",
                    "https://examplebucket.s3.amazonaws.com/test.txt",
                    {{"Range", "bytes=0-9"}, {"x-amz-content-sha256", empty_hash}},
                    ""},
       {"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"},
       "us-east-1",
       "s3",
       sys_days{2013y / 5 / 24},
       "7344ae5b7ee6c3e7e6b0fe0640412a37625d1fbfff95c48bbb2dc43964946972",
       "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
       "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date, "
       "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
  };
  for (const Case& c : cases) {
    net::Request request = c.request;
    auto signature = SignRequest(request, c.credentials, c.region, c.service, c.time);
    ASSERT_TRUE(signature.has_value()) << signature.error().Message();
    EXPECT_EQ(HexSha256(signature->CanonicalRequest).value_or(""), c.canonical_request_hash) << request.url;
    EXPECT_EQ(request.headers.Get("Authorization"), c.authorization);
  }
}

TEST(AwsSigV4Test, CanonicalRequestSortsTheQueryAndFoldsHeaderFields) {
  net::Request request{
      "POST",
      "http://127.0.0.1:8080/a/b?b=2&a=1&c#fragment",
      {{"X-Fold", "  two   words "}, {"Content-Type", "application/x-amz-json-1.1"}, {"x-fold", "more"}},
      "{}"};
  auto signature = SignRequest(request, {"AKID", "secret"}, "eu-west-3", "ecr", sys_days{2024y / 2 / 29} + 23h + 59s);
  ASSERT_TRUE(signature.has_value()) << signature.error().Message();
  EXPECT_EQ(signature->CanonicalRequest,
            "POST\n/a/b\na=1&b=2&c=\n"
            "content-type:application/x-amz-json-1.1\nhost:127.0.0.1:8080\nx-amz-date:20240229T230059Z\n"
            "x-fold:two words,more\n\n"
            "content-type;host;x-amz-date;x-fold\n"
            "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
  EXPECT_EQ(signature->StringToSign.substr(0, signature->StringToSign.rfind('\n')),
            "AWS4-HMAC-SHA256\n20240229T230059Z\n20240229/eu-west-3/ecr/aws4_request");
  EXPECT_EQ(request.headers.Get("Host"), "127.0.0.1:8080");
  EXPECT_EQ(request.headers.Get("X-Amz-Date"), "20240229T230059Z");
}

}  // namespace
}  // namespace mivra::docker
