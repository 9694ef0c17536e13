#pragma once
// The edit lock of a project database: who holds the right to write it, kept
// in its meta rows (editor_lock, lock_owner, lock_heartbeat) with a heartbeat
// the holder renews; a lock whose heartbeat is more than 300 s old is stale
// and may be taken. Each take also writes a token of its own (lock_token),
// so that a holder gives back the lock it took and not one the same owner
// took again since. Every operation runs on a connection of the pool and
// throws tavik::Error on failure.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "engine/engine/store/types.hpp"

namespace tavik::store {

class Pool;

std::optional<std::string> editor_lock(Pool& pool);
LockState lock_state(Pool& pool);
// The lock of the database file `path` as it stands, for a run that only
// reads and has not opened it: read only, and only while the database is
// open elsewhere (its index file stands beside it), so that nothing is made
// or written beside it. nullopt when it is not open elsewhere or cannot be
// read now.
std::optional<LockState> lock_state_while_open(const std::filesystem::path& path);
// Reading at a given time (seconds since 1970), for callers and tests.
LockState lock_state_from(const std::optional<std::string>& owner_text,
                          const std::optional<std::string>& heartbeat_text, std::uint64_t now);
// on: takes the lock for `owner` (refused while another owner holds a live
// lock: "写权已被 {owner} 持有，无法加锁"); off: releases it whoever holds it.
void set_editor_lock(Pool& pool, const std::string& owner, bool on);
// Takes the lock for `owner` in one write transaction (BEGIN IMMEDIATE)
// that reads it too: while no other owner holds a live lock, or while the
// live lock is held by `replacing` (a holder the caller found gone, or takes
// over on request). nullopt once taken (`token`, when given, set to the
// take's own token); else the reading of the live lock of another owner
// that kept it, nothing written.
std::optional<LockState> take_editor_lock(Pool& pool, const std::string& owner,
                                          const std::optional<std::string>& replacing = std::nullopt,
                                          std::string* token = nullptr);
// Releases the lock only while `owner` holds it (and, given `token`, holds
// it from the take that token came from), in one write transaction; true
// when it did.
bool release_editor_lock(Pool& pool, const std::string& owner,
                         const std::optional<std::string>& token = std::nullopt);
// The token of the take `owner` holds the lock from; nullopt while another
// owner (or nobody) holds it. Empty for a lock taken without one (by an
// older program).
std::optional<std::string> editor_lock_token(Pool& pool, const std::string& owner);
bool touch_editor_lock(Pool& pool, const std::string& owner);
const std::optional<std::string>& live_lock_owner(const LockState& state);

}  // namespace tavik::store
