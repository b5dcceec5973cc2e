/*
 * Turns minisign key and signature texts into fixed-size byte arrays and checks Ed25519 signatures
 * over a BLAKE2b-512 hash. Both parsers split their text into lines, decode base64 and copy the
 * fields out only after the decoded length has been checked. Verification then takes the parsed
 * key and signature, plus a hash that the caller may have built piece by piece. A full check needs
 * two signatures to hold: one over the hash, and one over the first signature joined with the
 * trusted comment. The only shared state is the flag that starts libsodium once.
 */
#include "minisign.hpp"

#include <cstring>
#include <mutex>
#include <vector>

namespace app::updater {
namespace {

common::Error err(std::string text) { return common::Error{std::move(text)}; }

void sodium_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    // sodium_init only fails when the system has no random source, which
    // verification does not use.
    if (sodium_init() < 0) return;
  });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// The non-empty lines of `text`. A key's lines are trimmed of surrounding
// blanks; a signature's keep them and lose only their line end (LF or CR
// LF), as minisign reads them, because the trusted comment is signed with
// every other byte of its line, trailing spaces and tabs included.
std::vector<std::string_view> lines_of(std::string_view text, bool trim_blanks) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (trim_blanks) line = trim(line);
    if (!line.empty()) lines.push_back(line);
    // Without a final newline `end` is the text's size, so `start` passes it and the loop ends.
    start = end + 1;
  }
  return lines;
}

// Decodes all of `text` or fails; empty text gives an empty vector, which callers reject by size.
common::Result<std::vector<std::uint8_t>> base64(std::string_view text) {
  // Rounded up to hold a partial last group: a 56-character key line decodes to 42 bytes and gets
  // 45.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium can stop at a foreign character and still return 0, so the end
  // must also be compared with the end of the text.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return common::unexpected(err("not valid base64"));
  out.resize(len);
  return out;
}

// This label has no trailing space because a key's lines are trimmed, which would strip it from an
// empty comment. The trusted label keeps its space, so cutting the label off leaves exactly the
// signed text.
constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

}  // namespace

common::Result<PublicKey> parse_public_key(std::string_view text) {
  text = trim(text);
  // Declared outside the branch because `text` may become a view into it and is read until the
  // function returns.
  std::string decoded;
  // The bytes "Ed" encode to base64 starting with "RW", which marks a bare key line.
  if (text.rfind(kUntrusted, 0) != 0 && text.rfind("RW", 0) != 0) {
    // The context's form: the whole key file, base64 once more.
    auto file = base64(text);
    if (!file) return common::unexpected(err("the update public key is not valid base64"));
    decoded.assign(file->begin(), file->end());
    text = decoded;
  }
  auto lines = lines_of(text, true);
  if (!lines.empty() && lines.front().rfind(kUntrusted, 0) == 0) lines.erase(lines.begin());
  if (lines.size() != 1) return common::unexpected(err("the update public key is not a minisign public key"));
  auto bytes = base64(lines.front());
  // The size test comes first, so the two index reads stay within the decoded bytes.
  if (!bytes || bytes->size() != 42 || (*bytes)[0] != 'E' || (*bytes)[1] != 'd')
    return common::unexpected(err("the update public key is not a minisign Ed25519 public key"));
  PublicKey key;
  std::memcpy(key.key_id.data(), bytes->data() + 2, 8);
  std::memcpy(key.key.data(), bytes->data() + 10, 32);
  return key;
}

common::Result<Signature> parse_signature(std::string_view text) {
  auto lines = lines_of(text, false);
  // Lines are left untrimmed here, so an empty trusted comment still matches its label with the
  // trailing space.
  if (lines.size() != 4 || lines[0].rfind(kUntrusted, 0) != 0 || lines[2].rfind(kTrusted, 0) != 0)
    return common::unexpected(err("the signature is not a minisign signature"));
  auto sig = base64(lines[1]);
  if (!sig || sig->size() != 74) return common::unexpected(err("the signature is not a minisign signature"));
  if ((*sig)[0] != 'E' || (*sig)[1] != 'D')
    return common::unexpected(err("the signature is not of the prehashed (ED) kind"));
  auto global = base64(lines[3]);
  if (!global || global->size() != 64)
    return common::unexpected(err("the signature's trusted comment has no valid global signature"));
  Signature s;
  std::memcpy(s.key_id.data(), sig->data() + 2, 8);
  std::memcpy(s.signature.data(), sig->data() + 10, 64);
  // The trusted comment is signed as the raw line after its label.
  s.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  std::memcpy(s.global_signature.data(), global->data(), 64);
  return s;
}

// No key is passed, so this is the plain hash; the length of 64 must match the one used in
// `final`.
Blake2b512::Blake2b512() {
  sodium_once();
  crypto_generichash_init(&state_, nullptr, 0, 64);
}

void Blake2b512::update(std::span<const std::uint8_t> bytes) {
  crypto_generichash_update(&state_, bytes.data(), bytes.size());
}

void Blake2b512::update(std::string_view bytes) {
  update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Ends the stream: the object takes no further input afterwards, and a new hash needs a new
// object.
std::array<std::uint8_t, 64> Blake2b512::final() {
  std::array<std::uint8_t, 64> out{};
  crypto_generichash_final(&state_, out.data(), out.size());
  return out;
}

common::Result<void> verify_trusted_comment(const PublicKey& key, const Signature& signature) {
  sodium_once();
  if (signature.key_id != key.key_id)
    return common::unexpected(err("the package was signed with another key than the configured one"));
  // The signed message leaves out the algorithm and key id bytes: a 20-byte comment gives 64 + 20
  // = 84 bytes.
  std::vector<std::uint8_t> global(signature.signature.begin(), signature.signature.end());
  global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), global.data(), global.size(), key.key.data()) != 0)
    return common::unexpected(err("the signature's trusted comment does not verify"));
  return common::ok();
}

common::Result<void> verify(const PublicKey& key, const Signature& signature,
                            const std::array<std::uint8_t, 64>& prehash) {
  // The key id is no proof of origin; comparing it first only gives a mismatched key its own error
  // text.
  if (signature.key_id != key.key_id)
    return common::unexpected(err("the package was signed with another key than the configured one"));
  sodium_once();
  if (crypto_sign_verify_detached(signature.signature.data(), prehash.data(), prehash.size(), key.key.data()) != 0)
    return common::unexpected(err("the package's signature does not verify"));
  return verify_trusted_comment(key, signature);
}

// Needs the whole file in memory; for a stream, feed `Blake2b512` in pieces and call `verify`.
common::Result<void> verify_file(std::string_view public_key, std::string_view signature, std::string_view file) {
  ZENDRA_TRY_ASSIGN(auto key, parse_public_key(public_key));
  ZENDRA_TRY_ASSIGN(auto sig, parse_signature(signature));
  Blake2b512 hash;
  hash.update(file);
  return verify(key, sig, hash.final());
}

}  // namespace app::updater
