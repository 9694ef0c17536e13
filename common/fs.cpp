#include "common/fs.hpp"

#include "common/error.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

namespace tavik::fsx {

std::optional<std::string> try_read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(ss).str();
}

std::string read_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw Error(std::string(std::strerror(errno)) + ": " + path.string());
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      throw Error(std::string(std::strerror(e)) + ": " + path.string());
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

void atomic_write(const fs::path& path, std::string_view bytes) {
  static std::atomic<unsigned> counter{0};
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  std::string tmp_name = "." + path.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
                         std::to_string(counter.fetch_add(1));
  fs::path tmp = dir / tmp_name;
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw Error(std::string(std::strerror(errno)) + ": " + tmp.string());
  std::size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      throw Error(std::string(std::strerror(e)) + ": " + tmp.string());
    }
    off += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    throw Error(std::string(std::strerror(e)) + ": " + tmp.string());
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    throw Error(std::string(std::strerror(e)) + ": " + path.string());
  }
}

bool is_plain_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    if (c == '/' || c == '\\' || c == '\0') return false;
  }
  if (name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')))
    return false;
  return true;
}

std::optional<fs::path> join_plain(const fs::path& root, std::initializer_list<std::string_view> pieces) {
  fs::path p = root;
  for (auto piece : pieces) {
    if (!is_plain_name(piece)) return std::nullopt;
    p /= fs::path(std::string(piece));
  }
  return p;
}

namespace {
// Canonical form of the existing part of `p`, with the rest appended.
fs::path resolve_existing(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) return p.lexically_normal();
  fs::path existing = abs;
  fs::path rest;
  while (!existing.empty() && !fs::exists(fs::symlink_status(existing, ec))) {
    rest = existing.filename() / rest;
    if (existing == existing.parent_path()) break;
    existing = existing.parent_path();
  }
  fs::path canon = fs::weakly_canonical(existing, ec);
  if (ec) canon = existing;
  return (canon / rest).lexically_normal();
}
}  // namespace

bool is_within(const fs::path& root, const fs::path& path) {
  fs::path r = resolve_existing(root);
  fs::path p = resolve_existing(path);
  auto rs = r.string();
  auto ps = p.string();
  while (rs.size() > 1 && rs.back() == '/') rs.pop_back();
  while (ps.size() > 1 && ps.back() == '/') ps.pop_back();
  if (ps == rs) return true;
  if (rs == "/") return true;
  return ps.size() > rs.size() && ps.compare(0, rs.size(), rs) == 0 && ps[rs.size()] == '/';
}

std::optional<fs::path> resolve_under(const fs::path& root, std::string_view relative) {
  fs::path p = root;
  std::size_t start = 0;
  bool any = false;
  while (start <= relative.size()) {
    std::size_t end = relative.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = relative.size();
    std::string_view piece = relative.substr(start, end - start);
    if (!is_plain_name(piece)) return std::nullopt;
    p /= fs::path(std::string(piece));
    any = true;
    start = end + 1;
  }
  if (!any || !is_within(root, p)) return std::nullopt;
  return p;
}

std::string strip_verbatim_prefix(std::string_view path) {
  if (path.substr(0, 8) == "\\\\?\\UNC\\") return "\\\\" + std::string(path.substr(8));
  if (path.substr(0, 4) == "\\\\?\\") return std::string(path.substr(4));
  return std::string(path);
}

}  // namespace tavik::fsx
