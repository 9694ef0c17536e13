#pragma once
// Scans over the media resources of a project. Each call yields the next
// match after `pos` (start at 0) and leaves `pos` after it, or null at the end.
#include <cstddef>
#include <string_view>
#include <vector>

namespace tavik::store {
struct Resource;
}

namespace tavik::resource {

// The next resource whose name equals `name` exactly.
const store::Resource* resources_named(const std::vector<store::Resource>& resources, std::string_view name,
                                       std::size_t& pos);
// The next resource whose kind is exactly "audio" (its name is the caller's item).
const store::Resource* audio_names(const std::vector<store::Resource>& resources, std::size_t& pos);

}  // namespace tavik::resource
