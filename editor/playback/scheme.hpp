#pragma once
// The "vrk-screen" scheme: the screen windows load the screen pages (the
// folder "屏幕" of the project, or of the artifact being played) through it.
// The shell registers the scheme and hands each request's address here; the
// answer is one response, whose file the shell streams.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavik::playback {

inline constexpr std::string_view kScreenScheme = "vrk-screen";
// The origin of the screen pages in the web view.
inline constexpr std::string_view kScreenOrigin = "vrk-screen://localhost";

// A page file being served: open for reading at its start, `size` bytes
// long when it was opened. Closed with this object unless released.
class ScreenFile {
public:
  ScreenFile() = default;
  ScreenFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  ScreenFile(ScreenFile&& other) noexcept;
  ScreenFile& operator=(ScreenFile&& other) noexcept;
  ScreenFile(const ScreenFile&) = delete;
  ScreenFile& operator=(const ScreenFile&) = delete;
  ~ScreenFile();

  explicit operator bool() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  std::uint64_t size() const { return size_; }
  // The descriptor, from now on the caller's to close.
  int release();

private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

struct ScreenResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // in order
  // The body of an error response. A served file is never read here: its
  // bytes are in `file`, which the shell streams in chunks off the window's
  // thread (a page may hold a video of gigabytes).
  std::string body;
  ScreenFile file;
};

// The Content-Type for a file name (by its extension, any case).
std::string_view screen_mime_type(std::string_view file_name);

// Percent-decodes byte by byte; a "%" not followed by a hexadecimal byte
// stays as it is.
std::string percent_decode_bytes(std::string_view text);
// Every byte outside A-Z a-z 0-9 - . _ ~ as "%XX" (upper-case hex).
std::string percent_encode(std::string_view text);

// The path part of a request address ("/" when it has none).
std::string request_path(std::string_view address);

// Serves one request address from `root`/屏幕; 404 with the reason as text
// for every failure. The folder 屏幕 is entered from `root` without following
// a link (one there is refused, naming it); a link below it is followed only
// to a file that lies inside it, judged on the opened file. Log lines go to
// standard error.
ScreenResponse serve_screen_request(std::string_view address, const std::optional<std::filesystem::path>& root);
// The same from screen_root().
ScreenResponse serve_screen_request(std::string_view address);

// The screen folders below `root`/屏幕 (entered as the scheme enters it),
// sorted by name in byte order: folders, and links to folders inside 屏幕;
// nullopt when 屏幕 cannot be entered (missing, a link, no folder).
std::optional<std::vector<std::string>> screen_page_folders(const std::filesystem::path& root);

// True when the scheme would serve `folder`/index.html below `root`/屏幕.
bool screen_page_servable(const std::filesystem::path& root, std::string_view folder);

// The address of a screen page: origin, "/", the folder name encoded, "/index.html".
std::string screen_page_address(std::string_view folder_name);

}  // namespace tavik::playback
