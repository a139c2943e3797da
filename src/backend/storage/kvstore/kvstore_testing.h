// Test support for this package: a private temporary directory, and direct SQL on a database
// file to look behind the store's back.
#ifndef DIRVANE_BACKEND_STORAGE_KVSTORE_KVSTORE_TESTING_H_
#define DIRVANE_BACKEND_STORAGE_KVSTORE_KVSTORE_TESTING_H_

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "backend/testutil/temp_tree.h"

namespace dirvane::storage::kvstore::testing {

using TempDir = testutil::TempTree;

// Runs `sql` on the file with a connection of its own and gives every row, each column as
// text ("NULL" for a null).
inline std::vector<std::vector<std::string>> Sql(const std::string& db_path,
                                                 const std::string& sql) {
  std::vector<std::vector<std::string>> rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "open " << db_path << ": " << sqlite3_errmsg(db);
    sqlite3_close(db);
    return rows;
  }
  sqlite3_busy_timeout(db, 5000);
  char* message = nullptr;
  auto collect = [](void* out, int n, char** values, char**) {
    auto* table = static_cast<std::vector<std::vector<std::string>>*>(out);
    std::vector<std::string> row;
    for (int i = 0; i < n; ++i) row.emplace_back(values[i] != nullptr ? values[i] : "NULL");
    table->push_back(std::move(row));
    return 0;
  };
  if (sqlite3_exec(db, sql.c_str(), collect, &rows, &message) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << (message != nullptr ? message : "?");
  }
  sqlite3_free(message);
  sqlite3_close(db);
  return rows;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace dirvane::storage::kvstore::testing

#endif  // DIRVANE_BACKEND_STORAGE_KVSTORE_KVSTORE_TESTING_H_
