#include "net_support.hpp"

// g++ 12 reports coroutine frames as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

namespace quorvel::platform::net::test {

namespace {
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
}

// ---------------------------------------------------------------- IoThreads

IoThreads::IoThreads(std::size_t n) : guard_(io_.get_executor()) {
  for (std::size_t i = 0; i < n; ++i) threads_.emplace_back([this] { io_.run(); });
}

IoThreads::~IoThreads() {
  guard_.reset();
  io_.stop();
  for (auto& t : threads_) t.join();
}

void IoThreads::hung() {
  std::fprintf(stderr, "a network test hung\n");
  std::fflush(stderr);
  std::abort();
}

// ---------------------------------------------------------------- PKI

namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

Key new_key() {
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key");
  return key;
}

void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

Cert new_cert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuer_key,
              const std::string& sans) {
  Cert cert(X509_new());
  X509_set_version(cert.get(), 2);
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509_set_pubkey(cert.get(), key);
  X509* signer = issuer ? issuer : cert.get();
  if (issuer == nullptr) {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
    add_ext(cert.get(), signer, NID_authority_key_identifier, "keyid");
    add_ext(cert.get(), signer, NID_subject_alt_name, sans);
  }
  check(X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) > 0, "sign");
  return cert;
}

std::string to_pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

std::string to_pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

Cert from_pem(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  Cert cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return cert;
}

Key key_from_pem(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  Key key(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return key;
}

}  // namespace

TestPki::TestPki() {
  Key key = new_key();
  Cert cert = new_cert(key.get(), "Quorvel Test CA", nullptr, nullptr, "");
  ca_ = {to_pem(cert.get()), to_pem(key.get())};
  char path[] = "/tmp/quorvel-net-ca-XXXXXX";
  const int fd = ::mkstemp(path);
  check(fd >= 0, "temporary file");
  ::close(fd);
  ca_file_ = path;
  std::ofstream(ca_file_) << ca_.cert;
}

TestPki::~TestPki() {
  std::error_code ignored;
  std::filesystem::remove(ca_file_, ignored);
}

Pem TestPki::issue(const std::string& subject_alt_names) const {
  Cert ca = from_pem(ca_.cert);
  Key ca_key = key_from_pem(ca_.key);
  Key key = new_key();
  Cert cert = new_cert(key.get(), "test server", ca.get(), ca_key.get(), subject_alt_names);
  return {to_pem(cert.get()), to_pem(key.get())};
}

std::shared_ptr<ssl::context> server_tls(const Pem& pem) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  ctx->use_certificate_chain(asio::buffer(pem.cert));
  ctx->use_private_key(asio::buffer(pem.key), ssl::context::pem);
  return ctx;
}

// ---------------------------------------------------------------- HttpServer

HttpResponse make_response(unsigned status, std::string body,
                           std::vector<std::pair<std::string, std::string>> headers) {
  HttpResponse res{static_cast<http::status>(status), 11};
  for (auto& [n, v] : headers) res.set(n, v);
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

HttpServer::HttpServer(Handler handler, std::shared_ptr<ssl::context> tls)
    : handler_(std::move(handler)), tls_(std::move(tls)), acceptor_(io_) {
  asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  acceptor_.open(endpoint.protocol());
  acceptor_.set_option(asio::socket_base::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen();
  port_ = acceptor_.local_endpoint().port();
  asio::co_spawn(io_, accept_loop(), asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

HttpServer::~HttpServer() {
  io_.stop();
  thread_.join();
}

std::string HttpServer::origin(const std::string& host) const {
  return std::string(tls_ ? "https://" : "http://") + host + ":" + std::to_string(port_);
}

std::vector<HttpRequest> HttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

asio::awaitable<void> HttpServer::accept_loop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(use_tuple);
    if (ec) co_return;
    ++connections_;
    asio::co_spawn(io_, session(std::move(socket)), asio::detached);
  }
}

template <class Stream>
asio::awaitable<void> HttpServer::serve(Stream& stream) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, use_tuple);
    if (ec) co_return;
    HttpRequest request = parser.release();
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    HttpResponse response = handler_(request);
    response.keep_alive(request.keep_alive() && response.keep_alive());
    auto [wec, w] = co_await http::async_write(stream, response, use_tuple);
    if (wec || !response.keep_alive()) co_return;
  }
}

asio::awaitable<void> HttpServer::session(asio::ip::tcp::socket socket) {
  if (!tls_) {
    co_await serve(socket);
    boost::system::error_code ignored;
    socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    co_return;
  }
  ssl::stream<asio::ip::tcp::socket> stream(std::move(socket), *tls_);
  auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, use_tuple);
  if (ec) co_return;
  co_await serve(stream);
  co_await stream.async_shutdown(use_tuple);
}

// ---------------------------------------------------------------- WsServer

WsServer::WsServer(Script script) : script_(std::move(script)), acceptor_(io_) {
  asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  acceptor_.open(endpoint.protocol());
  acceptor_.set_option(asio::socket_base::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen();
  port_ = acceptor_.local_endpoint().port();
  asio::co_spawn(io_, accept_loop(), asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

WsServer::~WsServer() {
  io_.stop();
  thread_.join();
}

std::string WsServer::url(const std::string& path) const {
  return "ws://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> WsServer::upgrade_requests() const {
  std::lock_guard lock(mutex_);
  return upgrades_;
}

asio::awaitable<void> WsServer::accept_loop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(use_tuple);
    if (ec) co_return;
    asio::co_spawn(io_, session(std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> WsServer::session(asio::ip::tcp::socket socket) {
  WsStream ws(std::move(socket));
  beast::flat_buffer buffer;
  http::request<http::string_body> upgrade;
  auto [rec, n] = co_await http::async_read(ws.next_layer(), buffer, upgrade, use_tuple);
  if (rec) co_return;
  {
    std::lock_guard lock(mutex_);
    std::ostringstream text;
    text << upgrade.base();
    upgrades_.push_back(text.str());
  }
  auto [ec] = co_await ws.async_accept(upgrade, use_tuple);
  if (ec) co_return;
  co_await script_(ws);
}

// ---------------------------------------------------------------- EnvOverride

EnvOverride::EnvOverride(
    std::initializer_list<std::pair<const char*, std::optional<std::string>>> values) {
  for (const auto& [name, value] : values) {
    const char* old = std::getenv(name);
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
}

EnvOverride::~EnvOverride() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

}  // namespace quorvel::platform::net::test
