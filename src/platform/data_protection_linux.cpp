// AES-256-GCM sealing for Linux. A sealed blob is
//   source (1 byte) | nonce (12 bytes) | ciphertext | tag (16 bytes)
// where source says which key sealed it (Secret Service or key file), so the
// data stays readable when the Secret Service is reachable on one run and not
// on the next. The source byte is authenticated as associated data.
#include "platform/data_protection.h"

#include <fcntl.h>
#include <libsecret/secret.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <memory>

#include "base/text.h"
#include "platform/files.h"
#include "platform/internal.h"
#include "platform/paths.h"

namespace quarlo::platform {
namespace {

constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
// Bytes every blob adds to its plaintext: 1 source byte, 12 nonce bytes, 16 tag bytes, 29 in all,
// so a 10-byte secret seals to 39 bytes.
constexpr size_t kOverhead = 1 + kNonceSize + kTagSize;

// Written as a blob's first byte and matched by UnprotectData, so changing these values makes
// existing blobs unreadable.
enum KeySource : unsigned char {
  kSecretServiceKey = 1,
  kKeyFileKey = 2,
};

// Key bytes wiped when they go out of scope.
class Key {
 public:
  Key() = default;
  explicit Key(std::string bytes) : bytes_(std::move(bytes)) {}
  // The source is wiped too, so key bytes never outlive the object that gave them up.
  Key(Key&& other) noexcept : bytes_(std::move(other.bytes_)) { other.Wipe(); }
  // Assignment is deleted, so a Key is only built or moved into place, never overwritten.
  Key& operator=(Key&&) = delete;
  ~Key() { Wipe(); }
  const unsigned char* data() const { return reinterpret_cast<const unsigned char*>(bytes_.data()); }
  size_t size() const { return bytes_.size(); }

 private:
  void Wipe() {
    if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
    bytes_.clear();
  }
  std::string bytes_;
};

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  // A failing generator is an error, never a weak key or nonce.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return Fail("random bytes unavailable");
  }
  return out;
}

// Lower-case, two digits per byte; it gives the Secret Service's text form of the key and the
// temporary file's random suffix.
std::string ToHex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Accepts either case; for example "0aF1" gives the bytes 0x0a and 0xf1, while an odd length or
// any other character fails.
Result<std::string> FromHex(std::string_view hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (hex.size() % 2) return Fail("odd length");
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return Fail("not hexadecimal");
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

// --- Secret Service -------------------------------------------------------

const SecretSchema* KeySchema() {
  // Built once; lookup and store both match on the single attribute application = kApplication, so
  // they address the same item.
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "org.quarlotun.DataProtectionKey";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0].name = "application";
    s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    return s;
  }();
  return &schema;
}

constexpr const char* kApplication = "QuarloTun";

// Takes ownership of `gerr` and frees it; with a null `gerr` (a store that returned false without
// an error) only `what` is reported.
Error FromGError(std::string_view what, GError* gerr) {
  std::string text = "secret service: ";
  text += what;
  if (gerr) {
    text += ": ";
    text += gerr->message ? gerr->message : "unknown error";
    g_error_free(gerr);
  }
  return Error(std::move(text));
}

// The key stored in the Secret Service; with `create`, a missing one is made
// and stored. Any failure means the service is not usable right now.
Result<Key> SecretServiceKey(bool create) {
  GError* gerr = nullptr;
  gchar* stored = secret_password_lookup_sync(KeySchema(), nullptr, &gerr, "application", kApplication, nullptr);
  // A set error means the service failed, which differs from a null result with no error, meaning
  // no item is stored.
  if (gerr) {
    if (stored) secret_password_free(stored);
    return Fail(FromGError("lookup", gerr));
  }
  if (stored) {
    auto bytes = FromHex(stored);
    secret_password_free(stored);
    // A malformed stored key is an error and is never replaced, even with `create`.
    if (!bytes || bytes->size() != kKeySize) return Fail("secret service: stored key is malformed");
    return Key(std::move(*bytes));
  }
  if (!create) return Fail("secret service: no key stored");

  auto fresh = RandomBytes(kKeySize);
  if (!fresh) return Fail(fresh.error());
  Key key(std::move(*fresh));
  std::string hex = ToHex(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
  gboolean ok = secret_password_store_sync(KeySchema(), SECRET_COLLECTION_DEFAULT, "QuarloTun data protection key",
                                           hex.c_str(), nullptr, &gerr, "application", kApplication, nullptr);
  // The hex copy is wiped here; the key bytes themselves are wiped by Key.
  OPENSSL_cleanse(hex.data(), hex.size());
  if (!ok || gerr) return Fail(FromGError("store", gerr));
  return key;
}

// --- Key file -------------------------------------------------------------

Result<Key> ReadKeyFile(const std::string& path) {
  auto data = ReadFile(path);
  if (!data) return Fail(data.error());
  // The file holds the 32 raw bytes, not hex; a file of any other size is wiped from memory and
  // rejected.
  if (data->size() != kKeySize) {
    OPENSSL_cleanse(data->data(), data->size());
    return Fail("key file " + path + " is malformed");
  }
  return Key(std::move(*data));
}

// Loops over short writes and retries writes interrupted by a signal.
Error WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(internal::SysErrorText(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

// Creates the key file once: the key is written to a private temporary file
// that is then hard-linked into place, so the file either holds a whole key or
// does not exist, and a concurrent creator's key wins instead of being
// overwritten.
Result<Key> CreateKeyFile(const std::string& dir, const std::string& path) {
  if (Error err = MkdirAllOwnerOnly(dir)) return Fail(err);
  auto fresh = RandomBytes(kKeySize);
  if (!fresh) return Fail(fresh.error());
  Key key(std::move(*fresh));
  auto suffix = RandomBytes(8);
  if (!suffix) return Fail(suffix.error());
  // The random 16-hex-digit suffix keeps concurrent creators from colliding on one temporary name.
  std::string tmp = path + "." + ToHex(*suffix) + ".tmp";

  // O_EXCL and O_NOFOLLOW make this fail rather than reuse an existing file or follow a symlink;
  // mode 0600 keeps it owner-only.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail("create key file: " + internal::SysErrorText(errno));
  Error err = WriteAll(fd, std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
  // The key reaches the disk before it becomes visible under its final name.
  if (!err && ::fsync(fd) != 0) err = Error(internal::SysErrorText(errno));
  if (::close(fd) != 0 && !err) err = Error(internal::SysErrorText(errno));
  if (err) {
    ::unlink(tmp.c_str());
    return Fail(Wrap("create key file", err));
  }
  // Unlike rename, link fails with EEXIST when the key file already exists, so an existing key is
  // never replaced.
  int rc = ::link(tmp.c_str(), path.c_str());
  // Saved before unlink can change errno.
  int linkErr = errno;
  ::unlink(tmp.c_str());
  if (rc != 0) {
    // Another creator won: its key is used, and the fresh one is wiped when `key` goes out of
    // scope.
    if (linkErr == EEXIST) return ReadKeyFile(path);
    return Fail("create key file: " + internal::SysErrorText(linkErr));
  }
  return key;
}

Result<Key> FileKey(const DataProtectionOptions& opts, bool create) {
  // A key directory is required even when the Secret Service is in use, because the key file is
  // the fallback.
  if (IsBlank(opts.keyDir)) return Fail("no folder for the key file");
  std::string path = JoinPath(opts.keyDir, kDataProtectionKeyFile);
  // Without `create`, nothing is written; a missing file is a read error.
  if (!create || FileExists(path)) return ReadKeyFile(path);
  return CreateKeyFile(opts.keyDir, path);
}

// --- AES-256-GCM ----------------------------------------------------------

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

const unsigned char* Bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* Bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

Result<std::string> Seal(const Key& key, KeySource source, std::string_view plain) {
  // OpenSSL takes int lengths, so the whole blob must fit in INT_MAX.
  if (plain.size() > INT_MAX - kOverhead) return Fail("data too large");
  std::string out(kOverhead + plain.size(), '\0');
  out[0] = static_cast<char>(source);
  unsigned char* nonce = Bytes(out) + 1;
  unsigned char* body = nonce + kNonceSize;
  unsigned char* tag = body + plain.size();
  // A fresh nonce for every seal, since the same key seals many blobs and GCM must never reuse a
  // nonce under one key.
  if (RAND_bytes(nonce, kNonceSize) != 1) return Fail("random bytes unavailable");

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The cipher is set up first, then the 12-byte nonce length, then the key and nonce; the update
  // with a null output feeds the source byte as associated data, so altering it fails
  // authentication.
  bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) == 1 &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &len, Bytes(out), 1) == 1;
  // An empty plaintext skips the update; the blob is then just the overhead.
  if (ok && !plain.empty()) {
    ok = EVP_EncryptUpdate(ctx.get(), body, &len, Bytes(plain), static_cast<int>(plain.size())) == 1;
  }
  // GCM's final step adds no ciphertext; the tag is then copied into the last 16 bytes.
  ok = ok && EVP_EncryptFinal_ex(ctx.get(), body + plain.size(), &len) == 1 &&
       EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, tag) == 1;
  if (!ok) return Fail("aes-256-gcm seal failed");
  return out;
}

// Requires at least kOverhead bytes, which UnprotectData checks first; the layout is read the same
// way Seal wrote it.
Result<std::string> OpenSealed(const Key& key, std::string_view sealed) {
  size_t bodySize = sealed.size() - kOverhead;
  const unsigned char* nonce = Bytes(sealed) + 1;
  const unsigned char* body = nonce + kNonceSize;
  // Copied because the tag control call takes a non-const pointer.
  std::string tag(sealed.substr(1 + kNonceSize + bodySize));
  std::string out(bodySize, '\0');

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &len, Bytes(sealed), 1) == 1;
  if (ok && bodySize > 0) {
    ok = EVP_DecryptUpdate(ctx.get(), Bytes(out), &len, body, static_cast<int>(bodySize)) == 1;
  }
  // The expected tag must be set before the final step, which checks it.
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, Bytes(tag)) == 1;
  if (!ok) return Fail("aes-256-gcm open failed");
  // On a tag mismatch the decrypted bytes are wiped, so unauthenticated plaintext is never
  // returned.
  if (EVP_DecryptFinal_ex(ctx.get(), Bytes(out) + bodySize, &len) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    return Fail("message authentication failed");
  }
  return out;
}

}  // namespace

Result<std::string> ProtectData(std::string_view plain, const DataProtectionOptions& opts) {
  if (opts.useSecretService) {
    // Any Secret Service failure falls through to the key file, so one run may seal with either
    // key.
    if (auto key = SecretServiceKey(/*create=*/true)) return Seal(*key, kSecretServiceKey, plain);
    // No usable Secret Service (no desktop session, no keyring): the key file
    // takes over.
  }
  auto key = FileKey(opts, /*create=*/true);
  if (!key) return Fail(key.error());
  return Seal(*key, kKeyFileKey, plain);
}

Result<std::string> UnprotectData(std::string_view sealed, const DataProtectionOptions& opts) {
  if (sealed.size() < kOverhead) return Fail("sealed data too short");
  auto loadKey = [&]() -> Result<Key> {
    // The source byte picks the key, and that key is never created here; there is no fallback to
    // the other source, so a key-file blob stays readable whether or not the Secret Service
    // answers.
    switch (static_cast<unsigned char>(sealed[0])) {
      case kSecretServiceKey:
        if (!opts.useSecretService) return Fail("sealed with the secret service key, which is not in use");
        return SecretServiceKey(/*create=*/false);
      case kKeyFileKey:
        return FileKey(opts, /*create=*/false);
    }
    return Fail("unknown key source");
  };
  auto key = loadKey();
  if (!key) return Fail(key.error());
  return OpenSealed(*key, sealed);
}

}  // namespace quarlo::platform
