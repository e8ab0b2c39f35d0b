/*
 * Asks information_schema about each wanted column and index by name and sends one ALTER TABLE for
 * each that is missing. Columns go before indexes, so an index may cover a column added in the
 * same call. The first real failure ends the run. MySQL commits each ALTER by itself, so what was
 * added stays, and the next run finds it and goes on from there.
 */
#include "storage/table_columns.h"

#include <fmt/format.h>
#include <mysqld_error.h>

#include <string>

namespace orvalo {
namespace {

constexpr std::string_view kHasColumnSQL =
    "SELECT COUNT(*) FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() "
    "AND TABLE_NAME = ? AND COLUMN_NAME = ?";
constexpr std::string_view kHasIndexSQL =
    "SELECT COUNT(*) FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = DATABASE() "
    "AND TABLE_NAME = ? AND INDEX_NAME = ?";

// An error that carries no MySQL code matches nothing, so a failure without one is reported.
bool HasCode(const Error& e, unsigned code) {
  const MySQLErrorCode* c = e.find<MySQLErrorCode>();
  return c != nullptr && c->code == code;
}

// The count is compared as text: "0", a null cell or an empty result all mean absent.
Result<bool> Exists(MySQL& db, const ContextPtr& ctx, std::string_view sql, std::string_view table,
                    const char* name) {
  auto r = db.QueryRow(ctx, sql, {std::string(table), std::string(name)});
  if (!r) return Fail(r.error());
  return r->has_value() && !(**r).empty() && (**r)[0] && *(**r)[0] != "0";
}

}  // namespace

Status AddMissingColumns(MySQL& db, const ContextPtr& ctx, std::string_view table,
                         std::span<const AddedColumn> columns, std::span<const AddedColumn> indexes,
                         std::string_view cannotAlter) {
  auto cannot = [&](const Error& e) { return Fail(Wrap(std::string(cannotAlter), e)); };
  struct Kind {
    std::span<const AddedColumn> items;
    std::string_view lookSQL;
    const char* what;
    const char* add;
    unsigned duplicate;
  };
  const Kind kinds[] = {{columns, kHasColumnSQL, "columns", "ADD COLUMN ", ER_DUP_FIELDNAME},
                        {indexes, kHasIndexSQL, "indexes", "ADD ", ER_DUP_KEYNAME}};
  for (const Kind& k : kinds) {
    for (const AddedColumn& c : k.items) {
      auto has = Exists(db, ctx, k.lookSQL, table, c.name);
      if (!has) {
        return Fail(Wrap(fmt::format("cannot read the {} of {}", k.what, table), has.error()));
      }
      if (*has) continue;
      // Names and definitions cannot be bound as ? parameters, so they become part of the
      // statement's text.
      auto added = db.Exec(ctx, fmt::format("ALTER TABLE {} {}{}", table, k.add, c.definition), {});
      if (!added && !HasCode(added.error(), k.duplicate)) return cannot(added.error());
    }
  }
  return Ok();
}

}  // namespace orvalo
