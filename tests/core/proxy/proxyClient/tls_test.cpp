// HTTPS backends: certificates are verified against the trusted roots and the
// host name, and a verified backend is reached through TLS.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

#include <boost/asio/ssl.hpp>
#include <boost/beast/http/write.hpp>

#include "core/proxy/proxyClient/backend.h"
#include "core/proxy/proxyClient/transport.h"

namespace {

using namespace testing_backend;
namespace ssl = asio::ssl;

// A self-signed certificate for the DNS name "localhost" only, as PEM texts.
struct Certificate {
  // The backend needs both texts, while the trusting client loads just cert, as its root.
  std::string cert, key;
};

// Takes ownership of bio and frees it. The text is copied first because data points into the BIO's
// own memory, and its length is passed because it isn't zero-terminated.
std::string pem(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

Certificate makeCertificate() {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  X509* x = X509_new();
  // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Valid from an hour ago to an hour ahead, in seconds relative to now.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // Issuer equal to subject makes the certificate its own root, so adding it as an authority is
  // enough to trust it.
  X509_set_issuer_name(x, name);
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, "DNS:localhost");
  // The certificate stores a copy, so the extension is freed separately.
  X509_add_ext(x, san, -1);
  X509_EXTENSION_free(san);
  // Signing comes after all fields are set, since the signature covers them.
  X509_sign(x, key, EVP_sha256());
  BIO* certBio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(certBio, x);
  BIO* keyBio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(keyBio, key, nullptr, nullptr, 0, nullptr, nullptr);
  X509_free(x);
  EVP_PKEY_free(key);
  return {pem(certBio), pem(keyBio)};
}

// A TLS backend on 127.0.0.1 that answers every request with 200 "secure".
class TlsBackend {
 public:
  // Port 0 lets the system pick a free port, which Port() reports. The acceptor already listens
  // when the constructor returns, so a client may connect before the thread reaches accept. The
  // thread starts last, once the certificate and key are loaded.
  explicit TlsBackend(const Certificate& c)
      : ctx_(ssl::context::tls_server), acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    ctx_.use_certificate_chain(asio::buffer(c.cert));
    ctx_.use_private_key(asio::buffer(c.key), ssl::context::pem);
    thread_ = std::thread([this] { serve(); });
  }
  ~TlsBackend() {
    // Set before the wake-up connection below, so that serve() returns when its blocking accept
    // completes instead of starting a handshake.
    stopping_ = true;
    boost::system::error_code ec;
    tcp::socket wake(io_);
    wake.connect(acceptor_.local_endpoint(), ec);
    // The thread uses the members, so it must end before they are destroyed.
    thread_.join();
  }
  std::string Port() const { return std::to_string(acceptor_.local_endpoint().port()); }

 private:
  // Handles one connection at a time, with one request on each. A failed handshake is expected
  // when a client rejects the certificate, so it just moves on to the next connection.
  void serve() {
    while (!stopping_) {
      tcp::socket sock(io_);
      boost::system::error_code ec;
      acceptor_.accept(sock, ec);
      if (ec || stopping_) return;
      ssl::stream<tcp::socket> s(std::move(sock), ctx_);
      s.handshake(ssl::stream_base::server, ec);
      if (ec) continue;
      boost::beast::flat_buffer buf;
      http::request<http::string_body> req;
      http::read(s, buf, req, ec);
      if (ec) continue;
      http::response<http::string_body> res(http::status::ok, 11);
      res.body() = "secure";
      res.prepare_payload();
      res.keep_alive(false);
      http::write(s, res, ec);
      s.shutdown(ec);
    }
  }

  asio::io_context io_;
  ssl::context ctx_;
  tcp::acceptor acceptor_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

struct Outcome {
  std::string error;
  std::string body;
};

// Host and port are taken by value so that the coroutine owns them across suspensions; t must
// outlive it.
asio::awaitable<Outcome> get(proxyClient::Transport& t, std::string host, std::string port) {
  proxyClient::OutboundRequest req;
  req.method = "GET";
  req.scheme = "https";
  req.host = std::move(host);
  req.port = std::move(port);
  req.target = "/";
  auto res = co_await t.RoundTrip(req, {});
  Outcome out{res.error, ""};
  if (res.reply) {
    std::array<char, 64> buf;
    for (;;) {
      auto [n, ec] = co_await res.reply->ReadSome(buf);
      // Appended before ec is checked, so bytes that arrive together with the end are kept.
      out.body.append(buf.data(), n);
      // A read failure ends the loop just like a normal end, so it would show up only as a wrong
      // body.
      if (ec) break;
    }
  }
  co_return out;
}

TEST(TransportTls, VerifiesTheBackendCertificate) {
  const Certificate cert = makeCertificate();
  TlsBackend backend(cert);
  ssl::context trusting(ssl::context::tls_client);
  trusting.add_certificate_authority(asio::buffer(cert.cert));
  proxyClient::Transport systemRoots;
  proxyClient::Transport trustsTest(trusting);

  struct Case {
    std::string name;
    proxyClient::Transport& client;
    std::string host;
    std::string wantError;  // substring; "" for success
  };
  // Each case changes one thing: the first lacks the root, the third has it but dials by address,
  // which the certificate's DNS name doesn't cover.
  const std::vector<Case> cases = {
      {"unknown issuer", systemRoots, "localhost", "certificate verify failed"},
      {"trusted, name matches", trustsTest, "localhost", ""},
      {"trusted, name does not match", trustsTest, "127.0.0.1", "certificate verify failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome out = RunCo(get(c.client, c.host, backend.Port()));
    if (c.wantError.empty()) {
      EXPECT_EQ(out.error, "");
      EXPECT_EQ(out.body, "secure");
    } else {
      EXPECT_NE(out.error.find(c.wantError), std::string::npos) << out.error;
      // rfind with position 0 can match only at the start, so this requires the "tls: " prefix.
      EXPECT_EQ(out.error.rfind("tls: ", 0), 0u) << out.error;
    }
  }
}

}  // namespace
