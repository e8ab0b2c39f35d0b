// In-place migration of a table made by an older version: the columns and indexes it lacks
// are added at start, each only when information_schema says it is missing. Several
// replicas may start at once: one that loses the race to another gets "duplicate column"
// or "duplicate key", which is success too.
#pragma once

#include <span>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "storage/mysql.h"

namespace orvalo {

// A column or an index: its name and its definition as ALTER TABLE ... ADD takes it
// ("name TYPE ..." for a column, "INDEX name (...)" for an index).
struct AddedColumn {
  const char* name;
  const char* definition;
};

// Adds to `table` (a name of ours, never a caller's) the `columns` and `indexes` it lacks,
// in order. When the user may not alter the table, the error is `cannotAlter` wrapping the
// database's (it should name the schema file that adds them by hand).
[[nodiscard]] Status AddMissingColumns(MySQL& db, const ContextPtr& ctx, std::string_view table,
                                       std::span<const AddedColumn> columns,
                                       std::span<const AddedColumn> indexes,
                                       std::string_view cannotAlter);

}  // namespace orvalo
