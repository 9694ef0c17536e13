/*
 * Lets update tests run against real TLS and real signatures without outside services. A TlsServer
 * makes its certificate by running the openssl program, listens on a port the system picks, and
 * answers from one background thread with the Reply routed for the path. Tests add routes and read
 * the recorded request heads from their own thread, so both are kept under one mutex. MinisignKey
 * produces key lines and signature texts in the layout verify_minisign reads.
 */
#pragma once
// Test helpers for the self-update: a small HTTPS server on 127.0.0.1 with a
// self-signed certificate made for the test, and minisign keys and signatures
// made with libsodium. Tests only.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

// POSIX leaves this declaration to the program; it passes the test's environment on to the openssl
// process.
extern char** environ;

namespace tavik::update::testing {

// A canned answer of the server.
struct Reply {
  std::string raw;    // the whole response (head and body)
  bool hang = false;  // never answer; hold the connection until the server stops

  // Without a length, the end of the body is marked only by the connection closing, which lets a
  // test see a download whose size is not announced.
  static Reply of(int code, std::string_view reason, std::string_view body, bool with_length = true,
                  std::string_view type = "application/json") {
    std::string head = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nConnection: close\r\n", code, reason, type);
    if (with_length) head += fmt::format("Content-Length: {}\r\n", body.size());
    return {head + "\r\n" + std::string(body), false};
  }
  static Reply json(std::string_view body) { return of(200, "OK", body); }
  static Reply none() { return of(204, "No Content", ""); }
  static Reply silent() { return {"", true}; }
};

// Serves one connection at a time on its own thread. A Reply with `hang` therefore blocks every
// later request until the server is destroyed.
class TlsServer {
public:
  explicit TlsServer(const std::filesystem::path& dir) : dir_(dir) {
    std::filesystem::create_directories(dir_);
    const std::string key = (dir_ / "key.pem").string(), cert = (dir_ / "cert.pem").string();
    std::vector<std::string> args = {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                     "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", cert,
                                     "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                                     "subjectAltName=IP:127.0.0.1"};
    // Points into the strings of `args`, which must stay unchanged until the spawn; the null
    // pointer ends the list.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Sends openssl's stderr to /dev/null, keeping its key generation output out of the test log.
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    const int rc = posix_spawnp(&pid, "openssl", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::runtime_error("openssl cannot start");
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("openssl req failed");
    // A self-signed certificate is its own issuer, so the same file serves the client as its trust
    // store.
    ca_ = cert;

    ctx_ = SSL_CTX_new(TLS_server_method());
    if (!ctx_ || SSL_CTX_use_certificate_file(ctx_, cert.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM) != 1)
      throw std::runtime_error("TLS set-up failed");

    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port was left at 0, so bind picks a free one and getsockname reads it back; servers in
    // parallel tests do not collide.
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("listen failed");
    port_ = ntohs(a.sin_port);
    // Started last, because serve() uses the context and the listening socket at once.
    thread_ = std::thread([this] { serve(); });
  }

  ~TlsServer() {
    // The thread must have ended before the socket and the context it uses are released. The flag
    // also frees a thread held in a hanging reply.
    stop_ = true;
    thread_.join();
    ::close(fd_);
    SSL_CTX_free(ctx_);
  }

  // Answers requests whose path (before '?') is `path`.
  void route(const std::string& path, Reply r) {
    std::lock_guard lock(mu_);
    routes_[path] = std::move(r);
  }
  std::string url(std::string_view target) const { return fmt::format("https://127.0.0.1:{}{}", port_, target); }
  int port() const { return port_; }
  const std::string& ca_file() const { return ca_; }
  // The heads of the requests received so far.
  std::vector<std::string> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // Waits at most 50 ms at a time, so that the loop notices stop_ even when no client
      // connects.
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // A client that connects and then sends nothing is given up after a 5 second receive
      // timeout, as it would otherwise block the only thread.
      timeval tv{5, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c);
      // A failed handshake, such as a client refusing the certificate, is dropped here and leaves
      // no entry in requests().
      if (SSL_accept(ssl) == 1) answer(ssl);
      SSL_shutdown(ssl);
      SSL_free(ssl);
      ::close(c);
    }
  }

  void answer(SSL* ssl) {
    std::string head;
    char buf[4096];
    // Reads up to the blank line that ends the head, or until 64 KiB have come in. A head can
    // arrive in several pieces, hence the loop.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      const int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) return;
      head.append(buf, static_cast<size_t>(n));
    }
    const auto sp1 = head.find(' ');
    const auto sp2 = head.find(' ', sp1 + 1);
    // For "GET /a?x=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters
    // "/a?x=1" and the path is "/a".
    std::string target = head.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string path = target.substr(0, target.find('?'));
    Reply r = Reply::of(404, "Not Found", "");
    {
      std::lock_guard lock(mu_);
      // Recorded before the answer is sent, and also for paths without a route, which get the 404.
      requests_.push_back(head);
      // The reply is copied, so the lock is not held while writing or hanging and route() stays
      // usable.
      if (auto it = routes_.find(path); it != routes_.end()) r = it->second;
    }
    if (r.hang) {
      while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return;
    }
    size_t done = 0;
    while (done < r.raw.size()) {
      const int n = SSL_write(ssl, r.raw.data() + done, static_cast<int>(std::min<size_t>(r.raw.size() - done, 8192)));
      if (n <= 0) return;
      // SSL_write may take less than offered, so the next round goes on from what was written.
      done += static_cast<size_t>(n);
    }
  }

  std::filesystem::path dir_;
  std::string ca_;
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  // Guards routes_ and requests_; stop_ is atomic and needs no lock.
  mutable std::mutex mu_;
  std::map<std::string, Reply> routes_;
  std::vector<std::string> requests_;
};

// A minisign key pair.
class MinisignKey {
public:
  MinisignKey() {
    if (sodium_init() < 0) throw std::runtime_error("sodium");
    crypto_sign_keypair(pk_, sk_);
    // The id is random and not derived from the key. It only has to be the same in the public line
    // and in the signatures, where the verifier compares it.
    randombytes_buf(id_, sizeof id_);
  }
  // The public key line ("Ed" + key id + key, base64).
  std::string public_line() const {
    std::string raw = "Ed";
    raw.append(reinterpret_cast<const char*>(id_), sizeof id_);
    raw.append(reinterpret_cast<const char*>(pk_), sizeof pk_);
    return b64(raw);
  }
  // The text of a minisign signature file for `data`.
  std::string sign(std::string_view data, bool prehashed, std::string trusted = "timestamp:1700000000") const {
    unsigned char sig[crypto_sign_BYTES];
    // The prehashed form signs the 64 byte hash of the data, the legacy form the data itself; the
    // "ED" or "Ed" below must match the branch taken.
    if (prehashed) {
      unsigned char h[crypto_generichash_BYTES_MAX];
      crypto_generichash(h, sizeof h, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
      crypto_sign_detached(sig, nullptr, h, sizeof h, sk_);
    } else {
      crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(data.data()), data.size(), sk_);
    }
    std::string line = prehashed ? "ED" : "Ed";
    line.append(reinterpret_cast<const char*>(id_), sizeof id_);
    line.append(reinterpret_cast<const char*>(sig), sizeof sig);
    // Starts from the bare signature, not from `line`, since the global signature leaves out the
    // algorithm and the key id.
    std::string global_input(reinterpret_cast<const char*>(sig), sizeof sig);
    global_input += trusted;
    unsigned char global[crypto_sign_BYTES];
    crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(global_input.data()),
                         global_input.size(), sk_);
    return "untrusted comment: signature from minisign secret key\n" + b64(line) + "\ntrusted comment: " + trusted +
           "\n" + b64(std::string(reinterpret_cast<const char*>(global), sizeof global)) + "\n";
  }

private:
  static std::string b64(const std::string& raw) {
    // The length libsodium gives includes a terminating NUL, which the resize below cuts off: 3
    // bytes need 5, of which 4 are text.
    std::string out(sodium_base64_encoded_len(raw.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(raw.data()), raw.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);
    return out;
  }
  unsigned char pk_[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk_[crypto_sign_SECRETKEYBYTES];
  unsigned char id_[8];
};

}  // namespace tavik::update::testing
