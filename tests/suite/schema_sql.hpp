#pragma once

// What the SQL of an entry of a database's schema declares, read as SQLite reads it when it loads
// the schema, without asking SQLite: asking it of a virtual table connects the table's module,
// which is code the reader must not run.

#include <string_view>

namespace suite {

/// Whether `sql`, the text of an entry of `sqlite_schema`, declares a virtual table: its first two
/// words are CREATE and VIRTUAL, in any case, with any blanks and comments before and between
/// them, as SQLite takes them. The entry's root page does not tell: a spool can give a virtual
/// table one, and SQLite still loads it as virtual.
bool declares_virtual_table(std::string_view sql);

}  // namespace suite
