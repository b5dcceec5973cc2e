// Minisign signatures, verified with libsodium's Ed25519.
//
// Public key (the key line of a minisign public-key file, base64):
//   OFFSET SIZE MEANING
//   0      2    signature algorithm, "Ed"
//   2      8    key id (little-endian as minisign prints it; compared bytewise)
//   10     32   Ed25519 public key
// The context carries the whole public-key file (a comment line and the key
// line) base64-encoded once more; `parse_public_key` takes that form, the
// file's text, or the bare key line.
//
// Signature file: four lines, "untrusted comment: ...", the signature line,
// "trusted comment: {text}", and the global signature line; each loses only
// its line end (LF or CR LF), so {text} keeps trailing blanks. The signature
// line decodes to:
//   0      2    algorithm: "ED" (the file's BLAKE2b-512 is signed); the legacy
//               "Ed" form, which signs the whole file, is refused
//   2      8    key id; must equal the public key's
//   10     64   Ed25519 signature of BLAKE2b-512(file)
// The global signature line decodes to 64 bytes: the Ed25519 signature of
// the 64 signature bytes followed by the trusted comment's text, so the
// trusted comment cannot be changed either.
//
// Thread-safety: pure functions; `Blake2b512` is one object per stream.
#pragma once

#include <sodium.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace app::updater {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

common::Result<PublicKey> parse_public_key(std::string_view text);
common::Result<Signature> parse_signature(std::string_view text);

// The prehash of a file, fed in pieces as it downloads.
class Blake2b512 {
 public:
  Blake2b512();
  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view bytes);
  std::array<std::uint8_t, 64> final();

 private:
  crypto_generichash_state state_{};
};

// Success when `signature` is by `key` and its trusted comment is the one
// that was signed (the global signature). This needs no file, so the
// release that the comment describes can be checked before the download.
common::Result<void> verify_trusted_comment(const PublicKey& key, const Signature& signature);

// Success when `signature` is by `key` over the file whose BLAKE2b-512 is
// `prehash`, including the global signature of its trusted comment.
common::Result<void> verify(const PublicKey& key, const Signature& signature,
                            const std::array<std::uint8_t, 64>& prehash);

// Parses both and verifies `file` in one step.
common::Result<void> verify_file(std::string_view public_key, std::string_view signature, std::string_view file);

}  // namespace app::updater
