// The one store behind the cache file's operations: a SQLite file in WAL
// mode, one connection for reads and one for the writer thread, which
// commits queued operations in batches. Queued writes are visible to reads
// at once.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct sqlite3;

namespace vornik::cachefile {

// A write transaction's view, handed to queued custom operations.
class Txn {
 public:
  explicit Txn(sqlite3* db) : db_(db) {}
  std::vector<std::pair<std::string, std::string>> Scan(std::string_view bucket);
  bool Put(std::string_view bucket, std::string_view key, std::string_view value);
  bool Delete(std::string_view bucket, std::string_view key);
  const char* LastError() const;

 private:
  sqlite3* db_;
};

namespace store {
// Opens on first call; false when running without persistence.
bool Open();
std::string Path();
std::optional<std::string> Get(std::string_view bucket, std::string_view key);
std::vector<std::pair<std::string, std::string>> Scan(std::string_view bucket);
void Put(std::string_view bucket, std::string_view key, std::string_view value);
void Delete(std::string_view bucket, std::string_view key);
void DropBucket(std::string_view bucket);
// Runs fn in a write transaction; shadow (when given) is what reads of
// bucket/key see until it commits.
void Update(std::string_view bucket, std::string_view key, std::optional<std::string> shadow,
            std::function<void(Txn&)> fn);
void Sync();
void Close();
}  // namespace store

}  // namespace vornik::cachefile
