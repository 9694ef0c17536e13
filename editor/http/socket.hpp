#pragma once
// Writing to a connected socket.
#include <string_view>

namespace tavik::http {

// Sends every byte of `bytes` on socket `fd`, going on after interruptions;
// a closed peer gives false, never SIGPIPE. False on any send error.
bool send_all(int fd, std::string_view bytes);

}  // namespace tavik::http
