#include "cert/jws.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>

#include <array>
#include <memory>
#include <vector>

#include "core/base64.h"
#include "core/openssl_error.h"

namespace mivra::cert {
namespace {

// Bytes of one P-256 coordinate and of each half of an ES256 signature.
constexpr int kCoordinateBytes = 32;

struct BnFree {
  void operator()(BIGNUM* number) const { BN_free(number); }
};
struct DigestContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
struct SignatureFree {
  void operator()(ECDSA_SIG* signature) const { ECDSA_SIG_free(signature); }
};

// A big number as exactly `kCoordinateBytes` big-endian bytes.
core::Result<std::string> fixedWidth(const BIGNUM* number) {
  std::array<unsigned char, kCoordinateBytes> bytes{};
  if (BN_bn2binpad(number, bytes.data(), kCoordinateBytes) != kCoordinateBytes)
    return std::unexpected(core::OpensslError("ECDSA number encoding"));
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

core::Result<std::string> coordinate(EVP_PKEY* key, const char* name) {
  BIGNUM* value = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &value) != 1) return std::unexpected(core::OpensslError("ECDSA public key"));
  const std::unique_ptr<BIGNUM, BnFree> owned(value);
  return fixedWidth(owned.get());
}

}  // namespace

core::Result<AccountKey> AccountKey::Generate() {
  auto key = NewP256Key();
  if (!key) return std::unexpected(key.error());
  auto x = coordinate(key->get(), OSSL_PKEY_PARAM_EC_PUB_X);
  if (!x) return std::unexpected(x.error());
  auto y = coordinate(key->get(), OSSL_PKEY_PARAM_EC_PUB_Y);
  if (!y) return std::unexpected(y.error());
  nlohmann::json jwk = {
      {"kty", "EC"}, {"crv", "P-256"}, {"x", core::Base64UrlEncode(*x)}, {"y", core::Base64UrlEncode(*y)}};
  return AccountKey(std::move(*key), std::move(jwk));
}

std::string AccountKey::Thumbprint() const {
  // nlohmann::json keeps keys sorted and dumps without blanks: the form RFC 7638 asks for.
  return core::Base64UrlEncode(Sha256(jwk_.dump()));
}

core::Result<std::string> AccountKey::Sign(nlohmann::json header, std::string_view payload) const {
  header["alg"] = "ES256";
  const std::string protected_part =
      core::Base64UrlEncode(header.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  const std::string payload_part = core::Base64UrlEncode(payload);
  const std::string signing_input = protected_part + "." + payload_part;

  const std::unique_ptr<EVP_MD_CTX, DigestContextFree> context(EVP_MD_CTX_new());
  std::size_t size = 0;
  if (!context || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1 ||
      EVP_DigestSign(context.get(), nullptr, &size, reinterpret_cast<const unsigned char*>(signing_input.data()),
                     signing_input.size()) != 1) {
    return std::unexpected(core::OpensslError("ES256 signing"));
  }
  std::vector<unsigned char> der(size);
  if (EVP_DigestSign(context.get(), der.data(), &size, reinterpret_cast<const unsigned char*>(signing_input.data()),
                     signing_input.size()) != 1) {
    return std::unexpected(core::OpensslError("ES256 signing"));
  }
  // JWS wants the two numbers of the signature side by side, not its DER form.
  const unsigned char* cursor = der.data();
  const std::unique_ptr<ECDSA_SIG, SignatureFree> signature(d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(size)));
  if (!signature) return std::unexpected(core::OpensslError("ES256 signature decoding"));
  auto r = fixedWidth(ECDSA_SIG_get0_r(signature.get()));
  if (!r) return std::unexpected(r.error());
  auto s = fixedWidth(ECDSA_SIG_get0_s(signature.get()));
  if (!s) return std::unexpected(s.error());

  const nlohmann::json jws = {
      {"protected", protected_part}, {"payload", payload_part}, {"signature", core::Base64UrlEncode(*r + *s)}};
  return jws.dump();
}

}  // namespace mivra::cert
