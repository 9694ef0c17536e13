#pragma once
// This user's private temporary folder.
#include <filesystem>

namespace tavik::sys {

// "tavik-<user id>" in the system's temporary folder ($TMPDIR when it is a
// folder, else /tmp), created with mode 0700 on first use (a wider mode of
// ours is narrowed). Every temporary file or folder with a fixed name goes
// under it, never straight into the shared folder. Throws Error
// "临时目录 <path> 不是本用户的私有目录" when the name is taken by a link, by
// something that is no folder, or by another user's folder.
std::filesystem::path private_temp_dir();

}  // namespace tavik::sys
