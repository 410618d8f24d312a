// HTTPS against a local TLS server whose certificate comes from a test
// authority made at run time. Linux only: the Windows transport trusts the
// system store alone.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "api/client.h"
#include "base/text.h"
#include "platform/http_transport.h"
#include "test_server.h"

namespace quarlo::api {
namespace {

using testing::TestRequest;
using testing::TestResponse;
using testing::TestServer;

// Owns one key and certificate and frees them on destruction, also when SetUp stops part way; both
// free calls accept null.
struct KeyAndCert {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  ~KeyAndCert() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

void AddExt(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
  // An ASSERT here only returns from this helper, so the caller carries on, but the failure is
  // still recorded.
  ASSERT_NE(ext, nullptr) << value;
  // X509_add_ext copies the extension, so the local one is freed straight after.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A CA when `issuer` is null, else a server certificate for 127.0.0.1.
void MakeCert(KeyAndCert& out, const char* cn, const KeyAndCert* issuer) {
  // Gives every certificate made in this process a distinct serial.
  static std::atomic<long> serial{1};
  out.key = EVP_EC_gen("P-256");
  ASSERT_NE(out.key, nullptr);
  out.cert = X509_new();
  X509* x = out.cert;
  // Version value 2 means X.509 v3, which the extensions below need.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
  // Valid from an hour ago to a day ahead, so small clock differences do not matter.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
  X509_set_pubkey(x, out.key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // With no issuer the certificate is self-signed: the CA names and signs itself.
  X509* issuerCert = issuer ? issuer->cert : x;
  X509_set_issuer_name(x, X509_get_subject_name(issuerCert));
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context names issuer and subject, so the key identifier extensions can be derived from
  // them.
  X509V3_set_ctx(&ctx, issuerCert, x, nullptr, nullptr, 0);
  AddExt(x, &ctx, NID_subject_key_identifier, "hash");
  AddExt(x, &ctx, NID_authority_key_identifier, "keyid:always");
  if (!issuer) {
    AddExt(x, &ctx, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(x, &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExt(x, &ctx, NID_basic_constraints, "critical,CA:FALSE");
    AddExt(x, &ctx, NID_key_usage, "critical,digitalSignature");
    AddExt(x, &ctx, NID_ext_key_usage, "serverAuth");
    AddExt(x, &ctx, NID_subject_alt_name, "IP:127.0.0.1");
  }
  ASSERT_GT(X509_sign(x, issuer ? issuer->key : out.key, EVP_sha256()), 0);
}

std::string WritePEM(X509* cert, const std::string& name) {
  // The process id in the file name keeps concurrent runs from sharing a file.
  auto path = std::filesystem::temp_directory_path() /
              ("quarlo-" + std::to_string(getpid()) + "-" + name + ".pem");
  FILE* f = std::fopen(path.c_str(), "w");
  EXPECT_NE(f, nullptr);
  if (!f) return "";
  PEM_write_X509(f, cert);
  std::fclose(f);
  return path.string();
}

// One request per connection, like TestServer, but over TLS.
class TLSServer {
 public:
  TLSServer(const KeyAndCert& leaf, TestServer::Handler handler) : handler_(std::move(handler)) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, leaf.cert);
    SSL_CTX_use_PrivateKey(ctx_, leaf.key);
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd_, 16) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "listen failed";
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { AcceptLoop(); });
  }
  ~TLSServer() {
    ::shutdown(fd_, SHUT_RDWR);  // wakes accept()
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
    SSL_CTX_free(ctx_);
  }
  std::string Origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
  int Handshakes() const { return handshakes_; }

 private:
  void AcceptLoop() {
    while (true) {
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      timeval tv{10, 0};  // a stuck client cannot hold the test forever
      setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      Serve(c);
      ::close(c);
    }
  }
  void Serve(int c) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, c);
    // Only completed handshakes are counted; a client that rejects the certificate fails here and
    // gets no reply.
    if (SSL_accept(ssl) == 1) {
      ++handshakes_;
      std::string data;
      char buf[4096];
      while (data.find("\r\n\r\n") == std::string::npos) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        data.append(buf, n);
      }
      TestRequest req;
      // Only the request target is parsed; headers are not recorded.
      auto lines = Split(data.substr(0, data.find("\r\n")), " ");
      if (lines.size() == 3) req.target = req.path = lines[1];
      TestResponse resp = handler_(req);
      std::string out = "HTTP/1.1 " + std::to_string(resp.status) + " X\r\n";
      for (const auto& [k, v] : resp.headers) out += k + ": " + v + "\r\n";
      out += "Content-Length: " + std::to_string(resp.body.size()) + "\r\nConnection: close\r\n\r\n" + resp.body;
      SSL_write(ssl, out.data(), static_cast<int>(out.size()));
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    // Clears errors a failed handshake left on this thread's queue, so they do not carry over to
    // the next connection.
    ERR_clear_error();
  }

  TestServer::Handler handler_;
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<int> handshakes_{0};
  std::thread thread_;
};

class HTTPSTest : public ::testing::Test {
 protected:
  // The leaf is signed by `ca` alone, so `otherCA` gives a trust root that must not validate this
  // server.
  void SetUp() override {
    MakeCert(ca, "Quarlo Test CA", nullptr);
    MakeCert(otherCA, "Quarlo Other CA", nullptr);
    MakeCert(leaf, "127.0.0.1", &ca);
    caFile = WritePEM(ca.cert, "ca");
    otherCAFile = WritePEM(otherCA.cert, "other-ca");
  }
  void TearDown() override {
    std::filesystem::remove(caFile);
    std::filesystem::remove(otherCAFile);
  }
  std::shared_ptr<platform::HTTPTransport> Transport(const std::string& authorityFile) {
    platform::HTTPTransportOptions o;
    // Adds this file to the trusted authorities; the empty path in the first test leaves only the
    // system store.
    o.extraCAFile = authorityFile;
    auto t = platform::NewHTTPTransport(o);
    EXPECT_TRUE(t) << t.error().Text();
    return t ? *t : nullptr;
  }

  KeyAndCert ca, otherCA, leaf;
  std::string caFile, otherCAFile;
};

TEST_F(HTTPSTest, TrustedAuthorityPassesOthersFail) {
  TLSServer srv(leaf, [](const TestRequest&) { return TestResponse{200, {}, "hello"}; });
  platform::HTTPTransportRequest req;
  req.url = srv.Origin() + "/x";
  req.timeout = std::chrono::seconds(10);

  auto got = Transport(caFile)->RoundTrip(Token(), req);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, "hello");

  // Trusting only another CA, or only the system store, must fail verification with an error that
  // mentions certificates.
  for (const std::string& file : {otherCAFile, std::string()}) {
    SCOPED_TRACE(file.empty() ? "system store only" : "another authority");
    auto bad = Transport(file)->RoundTrip(Token(), req);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(ContainsFold(bad.error().Text(), "certificate")) << bad.error().Text();
  }
}

TEST_F(HTTPSTest, APIClientOverTLSRefusesADowngradeRedirect) {
  const std::string token = "Tok_0123456789abcdefghijklmnopqrstuvwxyz";
  TestServer plain([](const TestRequest&) { return TestResponse{200, {}, R"({"vless_uri":"vless://a@b:1"})"}; });
  TLSServer srv(leaf, [&](const TestRequest& r) {
    if (HasPrefix(r.path, "/down/")) {
      // Points at the plain server on the same address and path, changing only the scheme and
      // port.
      return TestResponse{302, {{"Location", plain.Origin() + r.path}}, ""};
    }
    return TestResponse{200, {}, R"({"vless_uri":"vless://a@b:1"})"};
  });
  HTTPClientOptions opts;
  opts.transport = Transport(caFile);
  auto api = NewHTTPClient(opts);

  auto got = api->CheckConfig(Token(), srv.Origin(), token);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->VLESSURI, "vless://a@b:1");

  // Same host, but from https to http: refused, and nothing reaches the plain server.
  got = api->CheckConfig(Token(), srv.Origin() + "/down", token);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Text().find("redirect to unexpected host"), std::string::npos) << got.error().Text();
  // The plain server recorded nothing, so the downgrade was refused before it was followed.
  EXPECT_TRUE(plain.Requests().empty());
}

}  // namespace
}  // namespace quarlo::api
