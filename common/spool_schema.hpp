#pragma once

#include <string_view>

namespace vell_common {

// The spool's table, as both the tool and the suite create it. The exact text
// matters: SQLite keeps it as the table's stored definition.
inline constexpr std::string_view kSpoolCreateTable =
    "CREATE TABLE IF NOT EXISTS messages (\n"
    "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "            from_id TEXT NOT NULL,\n"
    "            body TEXT NOT NULL,\n"
    "            created_at INTEGER NOT NULL,\n"
    "            ttl_seconds INTEGER NOT NULL DEFAULT 0,\n"
    "            delivered INTEGER NOT NULL DEFAULT 0\n"
    "        )";

static_assert(kSpoolCreateTable.size() == 306);

}  // namespace vell_common
