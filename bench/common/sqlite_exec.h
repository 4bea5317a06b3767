// The SQLite side of the benchmarks: one statement run to completion.
#ifndef VELREG_BENCH_COMMON_SQLITE_EXEC_H
#define VELREG_BENCH_COMMON_SQLITE_EXEC_H

#include <sqlite3.h>

#include <stdexcept>
#include <string>

namespace bench_sqlite {

// Runs `sql`; a failure throws with SQLite's message.
inline void SqlExec(sqlite3* db, const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
    std::string m = msg ? msg : "?";
    sqlite3_free(msg);
    throw std::runtime_error(std::string("sqlite: ") + sql + ": " + m);
  }
}

}  // namespace bench_sqlite

#endif  // VELREG_BENCH_COMMON_SQLITE_EXEC_H
