#pragma once
// Merging elements and devices read from a library or project file into a
// database (normally the personal library), with a report of what happened.
//
// A record whose id is new is written with scope "user"; one whose id exists
// with the same content is skipped; one whose id exists with other content is
// a conflict: the existing row is kept and the record is written as a copy
// "<id>_copy<n>" named "<name> (副本)". The copy's number is the next free
// one, so a copy never lands on a row that is already in the table.
#include <vector>

#include "editor/workspace/dto.hpp"  // MergeReportDto
#include "engine/engine/store/store.hpp"

namespace tavik::lib {

// Neither fails: a table that cannot be read counts as empty, and a record
// that cannot be written is left out of the counts.
void import_element_library(store::Pool& pool, const std::vector<store::Element>& incoming,
                            MergeReportDto& report);
void import_device_library(store::Pool& pool, const std::vector<store::Device>& incoming,
                           MergeReportDto& report);

}  // namespace tavik::lib
