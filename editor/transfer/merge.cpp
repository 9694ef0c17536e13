#include "editor/transfer/merge.hpp"

#include <fmt/format.h>

#include <map>
#include <set>
#include <string>

#include "common/json_read.hpp"
#include "editor/transfer/files.hpp"
#include "editor/workspace/dto.hpp"
#include "editor/workspace/project.hpp"  // kUserScope

namespace tavik::lib {

namespace {

std::string content_text(const store::Element& e) { return element_json_text(e); }
std::string content_text(const store::Device& d) { return device_json_text(d); }

// The operations of one table.
struct ElementTable {
  using Record = store::Element;
  static auto list(store::Pool& p) { return store::list_elements_with_scope(p); }
  static void upsert(store::Pool& p, const Record& r) { store::upsert_element(p, r); }
  static void mark_user(store::Pool& p, const std::string& id) { store::set_element_scope(p, id, kUserScope); }
  static bool same(const Record& had, const Record& incoming) { return content_text(had) == content_text(incoming); }
};

// A device as a project package carries it: no addresses, no ports.
bool carries_no_venue(const store::Device& d) {
  if (d.ip || d.tx_ip || d.rx_ip || d.ports) return false;
  if (!d.boxes) return true;
  const auto boxes = json::parse_generic(*d.boxes);
  if (!boxes.is_array()) return true;
  for (const auto& box : boxes)
    if (box.is_object() && box.contains("boxIp")) return false;
  return true;
}

struct DeviceTable {
  using Record = store::Device;
  static auto list(store::Pool& p) { return store::list_devices_with_scope(p); }
  static void upsert(store::Pool& p, const Record& r) { store::upsert_device(p, r); }
  static void mark_user(store::Pool& p, const std::string& id) { store::set_device_scope(p, id, kUserScope); }
  // A device equal to the one in the table but for what a package leaves
  // out (its addresses and ports) is that device, not a conflict.
  static bool same(const Record& had, const Record& incoming) {
    if (content_text(had) == content_text(incoming)) return true;
    return carries_no_venue(incoming) && venue_free_device_json(had) == venue_free_device_json(incoming);
  }
};

template <class Table>
void merge(store::Pool& pool, const std::vector<typename Table::Record>& incoming, MergeReportDto& report) {
  // The rows present before the merge, by id.
  std::map<std::string, typename Table::Record> existing;
  try {
    for (const auto& [record, scope] : Table::list(pool)) existing.emplace(record.id, record);
  } catch (const std::exception&) {
    existing.clear();
  }
  // Every id known to be taken in the table (rows before and rows written).
  std::set<std::string> taken;
  for (const auto& [id, text] : existing) taken.insert(id);

  auto write = [&](const typename Table::Record& record) {
    try {
      Table::upsert(pool, record);
    } catch (const std::exception&) {
      return;
    }
    taken.insert(record.id);
    try {
      Table::mark_user(pool, record.id);
    } catch (const std::exception&) {
    }
    ++report.added;
  };

  for (const auto& record : incoming) {
    auto found = existing.find(record.id);
    if (found == existing.end()) {
      write(record);
      continue;
    }
    if (Table::same(found->second, record)) {
      ++report.skipped;
      continue;
    }
    // A conflict: the row in the table stays as it is; the incoming record
    // becomes a copy under an id nobody uses yet.
    std::size_t n = report.renamed.size() + 1;
    std::string copy_id = fmt::format("{}_copy{}", record.id, n);
    while (taken.count(copy_id)) copy_id = fmt::format("{}_copy{}", record.id, ++n);
    auto copy = record;
    copy.id = copy_id;
    copy.name = fmt::format("{} (副本)", record.name);
    report.renamed.emplace_back(record.id, copy_id);
    report.conflicts.push_back(record.name);
    write(copy);
  }
}

}  // namespace

void import_element_library(store::Pool& pool, const std::vector<store::Element>& incoming,
                            MergeReportDto& report) {
  merge<ElementTable>(pool, incoming, report);
}

void import_device_library(store::Pool& pool, const std::vector<store::Device>& incoming,
                           MergeReportDto& report) {
  merge<DeviceTable>(pool, incoming, report);
}

}  // namespace tavik::lib
