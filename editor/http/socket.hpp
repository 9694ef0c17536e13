#pragma once
// Writing to a connected socket.
#include <chrono>
#include <string_view>

namespace tavik::http {

// Sends every byte of `bytes` on socket `fd`, going on after interruptions;
// a closed peer gives false, never SIGPIPE. False on any send error.
bool send_all(int fd, std::string_view bytes);

// Sends every byte of `bytes` on socket `fd` before `deadline`, waiting for
// room in the socket only until then: false once it has passed with bytes
// left (a peer that does not read holds the sender no longer) or on any send
// error; never SIGPIPE. With `more`, the bytes may wait to go out with those
// of the next call (MSG_MORE), so that an answer sent in pieces leaves in
// full packets.
bool send_all_before(int fd, std::string_view bytes, std::chrono::steady_clock::time_point deadline,
                     bool more = false);

}  // namespace tavik::http
