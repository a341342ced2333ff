/*
 * Keeps buckets of key/value rows in a SQLite file and lets callers write without waiting for the
 * disk. A write gets a sequence number, is recorded in an in-memory overlay and joins a queue; one
 * writer thread takes the whole queue, applies it in one transaction and then clears the overlay
 * entries it covered. Reads combine the overlay with the file, so they see queued writes. The file
 * is opened on first use, and Close drains the queue before it closes the connections, after which
 * the next call opens them again.
 */
#include "component/cachefile/store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "constant/path.h"
#include "log/log.h"

namespace vornik::cachefile {
namespace {

// How long, in milliseconds, a connection waits for a lock held by another one before it reports
// busy.
constexpr int kLockWaitMs = 1000;

// One queued write. fn is set for kCustom alone, and seq is given by Enqueue under q_mu_, so queue
// order and number order agree.
struct Op {
  enum Kind { kPut, kDelete, kDrop, kCustom } kind = kPut;
  Op(Kind k, std::string_view b, std::string_view ky = {}, std::string_view v = {})
      : kind(k), bucket(b), key(ky), value(v) {}
  std::string bucket, key, value;
  std::function<void(Txn&)> fn;
  std::uint64_t seq = 0;
};

// A pending write as reads see it: the value, or nullopt for a deletion.
struct Shadow {
  std::uint64_t seq = 0;
  std::optional<std::string> value;
};

// The NUL keeps pairs apart: bucket "a" with key "bc" and bucket "ab" with key "c" would otherwise
// both give "abc". It also makes a bucket's entries one contiguous range of the sorted map. This
// holds as long as bucket names contain no NUL; keys may.
std::string OverlayKey(std::string_view bucket, std::string_view key) {
  std::string k;
  k.reserve(bucket.size() + 1 + key.size());
  k.append(bucket).push_back('\0');
  k.append(key);
  return k;
}

bool Exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

struct Stmt {
  sqlite3_stmt* s = nullptr;
  // A failed prepare leaves s null, which callers test through operator bool; finalizing null does
  // nothing.
  Stmt(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &s, nullptr); }
  ~Stmt() { sqlite3_finalize(s); }
  explicit operator bool() const { return s != nullptr; }
  // SQLITE_STATIC means SQLite keeps the pointer and makes no copy, so the bytes must outlive the
  // last step of the statement.
  void Bind(int i, std::string_view v) { sqlite3_bind_blob(s, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC); }
  // Bucket names are text: SQLite never finds a blob equal to text.
  void BindText(int i, std::string_view v) {
    sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
  }
  std::string Column(int i) {
    auto* p = static_cast<const char*>(sqlite3_column_blob(s, i));
    // SQLite returns a null pointer for a zero-length blob, hence the empty string.
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(s, i))) : std::string();
  }
};

class Store {
 public:
  static Store& Get() {
    static Store s;
    return s;
  }
  // A program that returns from main commits what is queued.
  ~Store() { Close(); }

  // The outcome is remembered, failure included: after a failed open, later calls return false
  // without touching the disk until Close resets tried_.
  bool Open() {
    std::lock_guard lock(open_mu_);
    if (!tried_) {
      tried_ = true;
      available_ = OpenFiles();
      if (available_) {
        stop_ = false;
        writer_ = std::thread([this] { WriterLoop(); });
      }
    }
    return available_;
  }

  const std::string& Path() const { return path_; }

  std::optional<std::string> Get(std::string_view bucket, std::string_view key) {
    if (!Open()) return std::nullopt;
    {
      std::lock_guard lock(q_mu_);
      if (!overlay_.empty()) {
        // The overlay comes before dropped_: after a drop and then a put of k, k is found here
        // while the bucket's other keys count as gone. A pending deletion returns nullopt without
        // asking the file.
        if (auto it = overlay_.find(OverlayKey(bucket, key)); it != overlay_.end()) return it->second.value;
      }
      if (!dropped_.empty() && dropped_.contains(std::string(bucket))) return std::nullopt;
    }
    std::lock_guard lock(read_mu_);
    sqlite3_stmt* s = get_stmt_;
    // A statement that has been stepped must be reset before it takes new bindings.
    sqlite3_reset(s);
    sqlite3_bind_text(s, 1, bucket.data(), static_cast<int>(bucket.size()), SQLITE_STATIC);
    sqlite3_bind_blob(s, 2, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    std::optional<std::string> out;
    if (sqlite3_step(s) == SQLITE_ROW) {
      auto* p = static_cast<const char*>(sqlite3_column_blob(s, 0));
      out.emplace(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(s, 0)));
    }
    // Ends the read transaction; left open, it would pin an old snapshot and hold back WAL
    // checkpoints.
    sqlite3_reset(s);
    return out;
  }

  std::vector<std::pair<std::string, std::string>> Scan(std::string_view bucket) {
    if (!Open()) return {};
    std::map<std::string, std::string> rows;
    {
      std::lock_guard lock(read_mu_);
      Txn txn(read_db_);
      for (auto& [k, v] : txn.Scan(bucket)) rows.emplace(std::move(k), std::move(v));
    }
    std::lock_guard lock(q_mu_);
    // The drop hides the file's rows only. Overlay entries for this bucket were queued after it,
    // since Enqueue removed the older ones, so they are merged in next.
    if (dropped_.contains(std::string(bucket))) rows.clear();
    std::string prefix = OverlayKey(bucket, "");
    for (auto it = overlay_.lower_bound(prefix); it != overlay_.end() && it->first.starts_with(prefix); ++it) {
      auto key = it->first.substr(prefix.size());
      if (it->second.value) rows[key] = *it->second.value;
      else rows.erase(key);
    }
    return {rows.begin(), rows.end()};
  }

  // The outer optional says whether reads change before the commit, the inner one what they see: a
  // value, or nullopt for a deletion. With an empty outer one, a custom operation stays invisible
  // until its batch is done. A drop ignores shadow.
  void Enqueue(Op op, std::optional<std::optional<std::string>> shadow) {
    if (!Open()) return;
    std::lock_guard lock(q_mu_);
    op.seq = ++next_seq_;
    if (op.kind == Op::kDrop) {
      std::string prefix = OverlayKey(op.bucket, "");
      for (auto it = overlay_.lower_bound(prefix); it != overlay_.end() && it->first.starts_with(prefix);)
        it = overlay_.erase(it);
      dropped_[op.bucket] = op.seq;
    } else if (shadow) {
      overlay_[OverlayKey(op.bucket, op.key)] = Shadow{op.seq, std::move(*shadow)};
    }
    queue_.push_back(std::move(op));
    q_cv_.notify_one();
  }

  void Sync() {
    if (!Open()) return;
    std::unique_lock lock(q_mu_);
    // Fixed on entry, so writes queued later by other threads do not prolong the wait. Calling
    // this from a custom operation would wait forever, because committed_ moves on only after that
    // operation's batch ends.
    auto target = next_seq_;
    done_cv_.wait(lock, [&] { return committed_ >= target; });
  }

  void Close() {
    std::lock_guard lock(open_mu_);
    if (!tried_) return;
    if (available_) {
      {
        std::lock_guard q(q_mu_);
        stop_ = true;
        q_cv_.notify_one();
      }
      // The writer leaves only once the queue is empty, so the connections must stay open until
      // this join returns.
      writer_.join();
      sqlite3_finalize(get_stmt_);
      sqlite3_close_v2(read_db_);
      sqlite3_close_v2(write_db_);
      get_stmt_ = nullptr;
      read_db_ = write_db_ = nullptr;
    }
    tried_ = available_ = false;
  }

 private:
  static bool Invalid(int rc) { return rc == SQLITE_NOTADB || rc == SQLITE_CORRUPT; }

  // 0 on success, else the SQLite code of the failure, message in err.
  int OpenOnce(std::string& err) {
    // Created owner-only: the controller's clients keep secrets in storage.
    // The journal files SQLite makes take the same mode.
    int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // Closed before SQLite opens the file, because closing any descriptor of a file drops the
    // process's POSIX locks on it.
    if (fd >= 0) {
      ::fchmod(fd, 0600);
      ::close(fd);
    }
    int rc = sqlite3_open_v2(path_.c_str(), &write_db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                             nullptr);
    if (rc == SQLITE_OK) {
      sqlite3_busy_timeout(write_db_, kLockWaitMs);
      rc = sqlite3_exec(write_db_,
                        "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
                        "CREATE TABLE IF NOT EXISTS bucket(name TEXT NOT NULL, key BLOB NOT NULL, value BLOB NOT NULL,"
                        " PRIMARY KEY(name, key)) WITHOUT ROWID;",
                        nullptr, nullptr, nullptr);
    }
    if (rc == SQLITE_OK) {
      // A damaged file must be found now, not by a later write.
      Stmt check(write_db_, "PRAGMA quick_check");
      // A sound file gives a single row "ok"; another text, or no row, counts as corruption.
      if (!check) {
        rc = sqlite3_errcode(write_db_);
      } else {
        int step = sqlite3_step(check.s);
        if (step != SQLITE_ROW) rc = step == SQLITE_DONE ? SQLITE_CORRUPT : step;
        else if (check.Column(0) != "ok") rc = SQLITE_CORRUPT;
      }
      if (rc == SQLITE_OK) {
        // Compiled but not stepped: preparing fails when an existing bucket table lacks one of
        // these columns, and the code set here makes OpenFiles replace the file.
        Stmt shape(write_db_, "SELECT name, key, value FROM bucket LIMIT 0");
        if (!shape) rc = SQLITE_NOTADB;  // someone else's database
      }
    }
    // Comes after the table exists, since preparing the SELECT on the second connection needs it.
    if (rc == SQLITE_OK) {
      rc = sqlite3_open_v2(path_.c_str(), &read_db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
      if (rc == SQLITE_OK) {
        sqlite3_busy_timeout(read_db_, kLockWaitMs);
        rc = sqlite3_prepare_v3(read_db_, "SELECT value FROM bucket WHERE name = ?1 AND key = ?2", -1,
                                SQLITE_PREPARE_PERSISTENT, &get_stmt_, nullptr);
      }
    }
    if (rc != SQLITE_OK) {
      // The message belongs to the connection, so it is copied before closing. A code set by the
      // checks above leaves no message in SQLite, and the code's general text is used.
      sqlite3* db = read_db_ && sqlite3_errcode(read_db_) != SQLITE_OK ? read_db_ : write_db_;
      err = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
      if (err.empty() || err == "not an error") err = sqlite3_errstr(rc);
      sqlite3_finalize(get_stmt_);
      sqlite3_close_v2(read_db_);
      sqlite3_close_v2(write_db_);
      get_stmt_ = nullptr;
      read_db_ = write_db_ = nullptr;
    }
    return rc;
  }

  bool OpenFiles() {
    path_ = path::HomeDir() + "/cache.db";
    std::string err;
    int rc = OpenOnce(err);
    // Only a file that is no database, is damaged or has the wrong shape is deleted, and just one
    // retry follows. Other failures, such as a lock or missing permission, leave it in place.
    if (Invalid(rc)) {
      bool removed = true;
      std::string why;
      // The journal files go too, as a leftover WAL must not be paired with a new database.
      for (const char* suffix : {"", "-wal", "-shm"}) {
        auto p = path_ + suffix;
        if (::unlink(p.c_str()) != 0 && errno != ENOENT) {
          removed = false;
          why = std::error_code(errno, std::generic_category()).message();
        }
      }
      if (!removed) {
        log::Warnln("[CacheFile] remove invalid cache file error: %s", why);
      } else {
        log::Infoln("[CacheFile] remove invalid cache file and create new one");
        rc = OpenOnce(err);
      }
    }
    if (rc != SQLITE_OK) {
      log::Warnln("[CacheFile] can't open cache file: %s", err);
      return false;
    }
    return true;
  }

  // Runs on the writer thread inside the batch's transaction. A failed operation is logged and the
  // rest of the batch still goes ahead.
  void Apply(Txn& txn, Op& op) {
    bool ok = true;
    switch (op.kind) {
      case Op::kPut: ok = txn.Put(op.bucket, op.key, op.value); break;
      case Op::kDelete:
        if (!txn.Delete(op.bucket, op.key))
          log::Warnln("[CacheFile] delete cache from %s failed: %s", path_, txn.LastError());
        return;
      case Op::kDrop: {
        Stmt s(write_db_, "DELETE FROM bucket WHERE name = ?1");
        if (s) s.BindText(1, op.bucket);
        if (!s || sqlite3_step(s.s) != SQLITE_DONE)
          log::Warnln("[CacheFile] delete cache from %s failed: %s", path_, txn.LastError());
        return;
      }
      case Op::kCustom: op.fn(txn); return;
    }
    if (!ok) log::Warnln("[CacheFile] write cache to %s failed: %s", path_, txn.LastError());
  }

  void WriterLoop() {
    for (;;) {
      std::deque<Op> batch;
      {
        std::unique_lock lock(q_mu_);
        q_cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
        if (queue_.empty() && stop_) return;
        // Taking the whole queue lets the lock go during disk work, so Enqueue does not wait for a
        // commit. The batch cannot be empty here, which batch.back() below relies on.
        batch.swap(queue_);
      }
      Txn txn(write_db_);
      // Concurrent writers go into one transaction: one commit per batch.
      bool begun = Exec(write_db_, "BEGIN IMMEDIATE");
      if (!begun) {
        log::Warnln("[CacheFile] write cache to %s failed: %s", path_, txn.LastError());
      } else {
        for (auto& op : batch) Apply(txn, op);
        if (!Exec(write_db_, "COMMIT")) {
          log::Warnln("[CacheFile] write cache to %s failed: %s", path_, txn.LastError());
          // Without this the connection could stay inside the failed transaction and refuse the
          // next BEGIN.
          Exec(write_db_, "ROLLBACK");
        }
      }
      std::lock_guard lock(q_mu_);
      auto last = batch.back().seq;
      // Done after the commit, so a Get that misses the overlay finds the row in the file. An
      // entry overwritten meanwhile survives: with last = 5, a newer put numbered 7 stays visible.
      std::erase_if(overlay_, [&](const auto& e) { return e.second.seq <= last; });
      std::erase_if(dropped_, [&](const auto& e) { return e.second <= last; });
      // Moves on even when the batch failed, so Sync cannot hang; its return does not prove that
      // the data reached the file.
      committed_ = last;
      done_cv_.notify_all();
    }
  }

  // Guards tried_ and available_, and makes opening and closing exclude each other. Close takes
  // q_mu_ while holding it, so it must not be taken under q_mu_.
  std::mutex open_mu_;
  bool tried_ = false, available_ = false;
  std::string path_;
  sqlite3* write_db_ = nullptr;
  sqlite3* read_db_ = nullptr;
  sqlite3_stmt* get_stmt_ = nullptr;
  // Serializes use of read_db_ and get_stmt_, as the connection is opened without SQLite's own
  // mutex.
  std::mutex read_mu_;

  // Guards the queue, the sequence numbers, stop_, overlay_ and dropped_.
  std::mutex q_mu_;
  std::condition_variable q_cv_, done_cv_;
  std::deque<Op> queue_;
  std::uint64_t next_seq_ = 0, committed_ = 0;
  bool stop_ = false;
  std::thread writer_;
  std::map<std::string, Shadow, std::less<>> overlay_;
  // Bucket name to the number of its latest pending drop.
  std::map<std::string, std::uint64_t, std::less<>> dropped_;
};

}  // namespace

// Run on the writer's connection, it also sees changes made earlier in the same transaction. Rows
// come in byte order of the key.
std::vector<std::pair<std::string, std::string>> Txn::Scan(std::string_view bucket) {
  std::vector<std::pair<std::string, std::string>> out;
  Stmt s(db_, "SELECT key, value FROM bucket WHERE name = ?1 ORDER BY key");
  if (!s) return out;
  s.BindText(1, bucket);
  while (sqlite3_step(s.s) == SQLITE_ROW) out.emplace_back(s.Column(0), s.Column(1));
  return out;
}

bool Txn::Put(std::string_view bucket, std::string_view key, std::string_view value) {
  Stmt s(db_, "INSERT OR REPLACE INTO bucket(name, key, value) VALUES(?1, ?2, ?3)");
  if (!s) return false;
  sqlite3_bind_text(s.s, 1, bucket.data(), static_cast<int>(bucket.size()), SQLITE_STATIC);
  s.Bind(2, key);
  s.Bind(3, value);
  return sqlite3_step(s.s) == SQLITE_DONE;
}

// True also when no row matched; false means that SQLite reported a failure.
bool Txn::Delete(std::string_view bucket, std::string_view key) {
  Stmt s(db_, "DELETE FROM bucket WHERE name = ?1 AND key = ?2");
  if (!s) return false;
  sqlite3_bind_text(s.s, 1, bucket.data(), static_cast<int>(bucket.size()), SQLITE_STATIC);
  s.Bind(2, key);
  return sqlite3_step(s.s) == SQLITE_DONE;
}

const char* Txn::LastError() const { return sqlite3_errmsg(db_); }

namespace store {
bool Open() { return Store::Get().Open(); }
std::string Path() { return Store::Get().Path(); }
std::optional<std::string> Get(std::string_view bucket, std::string_view key) { return Store::Get().Get(bucket, key); }
std::vector<std::pair<std::string, std::string>> Scan(std::string_view bucket) { return Store::Get().Scan(bucket); }
void Put(std::string_view bucket, std::string_view key, std::string_view value) {
  Store::Get().Enqueue(Op(Op::kPut, bucket, key, value),
                       std::optional<std::string>(value));
}
// The inner optional is spelled out because a bare nullopt would empty the outer one, and reads
// would keep seeing the old value.
void Delete(std::string_view bucket, std::string_view key) {
  Store::Get().Enqueue(Op(Op::kDelete, bucket, key),
                       std::optional<std::string>(std::nullopt));
}
void DropBucket(std::string_view bucket) { Store::Get().Enqueue(Op(Op::kDrop, bucket), std::nullopt); }
void Update(std::string_view bucket, std::string_view key, std::optional<std::string> shadow,
            std::function<void(Txn&)> fn) {
  Op op(Op::kCustom, bucket, key);
  op.fn = std::move(fn);
  std::optional<std::optional<std::string>> sh;
  // An empty shadow means no overlay entry, so a deletion cannot be announced this way.
  if (shadow) sh.emplace(std::move(shadow));
  Store::Get().Enqueue(std::move(op), std::move(sh));
}
void Sync() { Store::Get().Sync(); }
void Close() { Store::Get().Close(); }
}  // namespace store

}  // namespace vornik::cachefile
