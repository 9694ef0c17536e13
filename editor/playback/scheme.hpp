#pragma once
// The "vrk-screen" scheme: the screen windows load the screen pages (the
// folder "屏幕" of the project, or of the artifact being played) through it.
// The shell registers the scheme and hands each request's address here; the
// answer is one complete response.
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

struct ScreenResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // in order
  std::string body;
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
// for every failure. Log lines go to standard error.
ScreenResponse serve_screen_request(std::string_view address, const std::optional<std::filesystem::path>& root);
// The same from screen_root().
ScreenResponse serve_screen_request(std::string_view address);

// The address of a screen page: origin, "/", the folder name encoded, "/index.html".
std::string screen_page_address(std::string_view folder_name);

}  // namespace tavik::playback
