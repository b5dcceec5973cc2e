// bench_engine: lumo beside LMDB (default durable settings) and SQLite (WAL,
// synchronous=FULL) on the same disk, in interleaved rounds, with the raw
// fdatasync rate of that disk measured next to every engine's commits.
//
//   bench_engine [FOLDER]                   (default: a fresh folder under /var/tmp)
//   bench_engine --commit-probe N FOLDER [nosync]
//                                           (N single-record lumo commits, or
//                                            commits without sync, on a table
//                                            of 100,000, for strace)
//   bench_engine --bulk-probe N FOLDER [lumo|lumo-4G|LMDB]
//                                           (one transaction of N inserts and
//                                            its commit, nothing else, for perf)
//
// Workloads: single-record durable commits (36-byte text keys, 512-byte
// values), one transaction of bulk inserts, random point reads, and a full
// ordered scan. lumo runs twice: with its default settings, and as "lumo-4G"
// with 3 GiB of read cache and 1 GiB of write buffer, room for the full-size
// data set. Each round runs every engine in turn on a fresh file (the order
// rotates from round to round) and prints its own ratios, because the disk's
// sync rate drifts by a factor of ten within minutes: only figures taken in
// the same round compare. "raw" is one 4 KiB write plus fdatasync, measured
// right before and right after each engine's commits.
// LUMO_BENCH_SCALE (a divisor, default 1) shrinks the counts,
// LUMO_BENCH_ROUNDS (default 3) sets the rounds, LUMO_BENCH_ENGINES (say
// "lumo" or "lumo,LMDB") runs only the engines named, and LUMO_BENCH_REPEAT
// repeats the reads and the scan (0: leaves them out), for profiling one
// engine.
// It prints figures; it never fails a build.
#include <lmdb.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "lumo/db.hpp"
#include "support/disk_probe.hpp"
#include "tree_store/page_store/xxh3.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_of(const std::function<void()>& body) {
  const auto start = Clock::now();
  body();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_engine: %s\n", what.c_str());
  std::exit(1);
}

std::string key_of(std::uint64_t i) {
  // A 36-byte id text, like the queue's UUID keys.
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08llx-%04x-4%03x-8%03x-%012llx", static_cast<unsigned long long>(i * 2654435761u),
                static_cast<unsigned>(i & 0xFFFF), static_cast<unsigned>((i >> 4) & 0xFFF),
                static_cast<unsigned>((i >> 8) & 0xFFF), static_cast<unsigned long long>(i));
  return std::string(buf, 36);
}

const std::string kValue(512, 'v');

struct Engine {
  std::string name;
  std::function<void()> close;
  std::function<void(std::uint64_t)> commit_one;           // one durable commit of key i
  std::function<void(std::uint64_t, std::uint64_t)> bulk;  // keys [from, to) in one transaction
  std::function<void(const std::vector<std::uint64_t>&)> reads;
  std::function<std::uint64_t()> scan;
};

// ---- lumo ------------------------------------------------------------------------

Engine lumo_engine(const std::filesystem::path& dir, std::unique_ptr<lumo::DatabaseHandle>& holder,
                   const std::string& name, lumo::DatabaseSettings settings) {
  auto db = lumo::DatabaseHandle::open_file(dir / (name + ".lumo"), std::move(settings));
  if (!db) die("lumo: " + db.error().text());
  holder = std::make_unique<lumo::DatabaseHandle>(std::move(*db));
  lumo::DatabaseHandle* h = holder.get();
  const lumo::TableSpec spec = lumo::TableSpec::text_to_bytes("messages");
  auto write = [h, spec](std::uint64_t from, std::uint64_t to) {
    auto txn = h->begin_write();
    if (!txn) die("lumo: " + txn.error().text());
    {
      auto table = txn->open_table(spec);
      if (!table) die("lumo: " + table.error().text());
      for (std::uint64_t i = from; i < to; ++i) {
        if (!table->insert(key_of(i), lumo::bytes_of(kValue))) die("lumo: insert failed");
      }
    }
    if (auto c = txn->commit(); !c) die("lumo: " + c.error().text());
  };
  return Engine{name,
                [&holder] { holder.reset(); },
                [write](std::uint64_t i) { write(i, i + 1); },
                write,
                [h, spec](const std::vector<std::uint64_t>& keys) {
                  auto txn = h->begin_read();
                  auto table = txn->open_table(spec);
                  if (!table) die("lumo: " + table.error().text());
                  for (std::uint64_t k : keys) {
                    auto v = table->get_view(key_of(k));
                    if (!v || !*v) die("lumo: a key is missing");
                  }
                },
                [h, spec] {
                  auto txn = h->begin_read();
                  auto table = txn->open_table(spec);
                  auto it = table->iter();
                  std::uint64_t n = 0;
                  while (true) {
                    auto e = it->next();
                    if (!e) die("lumo: scan failed");
                    if (!*e) break;
                    ++n;
                  }
                  return n;
                }};
}

// ---- LMDB --------------------------------------------------------------------------

void check_mdb(int rc, const char* what) {
  if (rc != 0) die(std::string("lmdb ") + what + ": " + mdb_strerror(rc));
}

Engine lmdb_engine(const std::filesystem::path& dir, MDB_env*& env, MDB_dbi& dbi) {
  std::filesystem::create_directories(dir / "lmdb");
  check_mdb(mdb_env_create(&env), "create");
  check_mdb(mdb_env_set_mapsize(env, std::size_t{8} << 30), "mapsize");
  check_mdb(mdb_env_open(env, (dir / "lmdb").c_str(), 0, 0600), "open");
  MDB_txn* txn = nullptr;
  check_mdb(mdb_txn_begin(env, nullptr, 0, &txn), "begin");
  check_mdb(mdb_dbi_open(txn, nullptr, 0, &dbi), "dbi");
  check_mdb(mdb_txn_commit(txn), "commit");
  auto write = [&env, &dbi](std::uint64_t from, std::uint64_t to) {
    MDB_txn* t = nullptr;
    check_mdb(mdb_txn_begin(env, nullptr, 0, &t), "begin");
    for (std::uint64_t i = from; i < to; ++i) {
      std::string k = key_of(i);
      MDB_val key{k.size(), k.data()};
      MDB_val val{kValue.size(), const_cast<char*>(kValue.data())};
      check_mdb(mdb_put(t, dbi, &key, &val, 0), "put");
    }
    check_mdb(mdb_txn_commit(t), "commit");
  };
  return Engine{"LMDB",
                [&env, &dbi] {
                  mdb_dbi_close(env, dbi);
                  mdb_env_close(env);
                  env = nullptr;
                },
                [write](std::uint64_t i) { write(i, i + 1); },
                write,
                [&env, &dbi](const std::vector<std::uint64_t>& keys) {
                  MDB_txn* t = nullptr;
                  check_mdb(mdb_txn_begin(env, nullptr, MDB_RDONLY, &t), "begin");
                  for (std::uint64_t k : keys) {
                    std::string s = key_of(k);
                    MDB_val key{s.size(), s.data()};
                    MDB_val val;
                    check_mdb(mdb_get(t, dbi, &key, &val), "get");
                  }
                  mdb_txn_abort(t);
                },
                [&env, &dbi] {
                  MDB_txn* t = nullptr;
                  check_mdb(mdb_txn_begin(env, nullptr, MDB_RDONLY, &t), "begin");
                  MDB_cursor* c = nullptr;
                  check_mdb(mdb_cursor_open(t, dbi, &c), "cursor");
                  MDB_val key, val;
                  std::uint64_t n = 0;
                  for (int rc = mdb_cursor_get(c, &key, &val, MDB_FIRST); rc == 0;
                       rc = mdb_cursor_get(c, &key, &val, MDB_NEXT))
                    ++n;
                  mdb_cursor_close(c);
                  mdb_txn_abort(t);
                  return n;
                }};
}

// ---- SQLite ------------------------------------------------------------------------

void exec(sqlite3* db, const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK)
    die(std::string("sqlite: ") + (error ? error : sql));
}

Engine sqlite_engine(const std::filesystem::path& dir, sqlite3*& db) {
  if (sqlite3_open((dir / "bench.sqlite").c_str(), &db) != SQLITE_OK) die("sqlite: open");
  exec(db, "PRAGMA journal_mode=WAL");
  exec(db, "PRAGMA synchronous=FULL");
  exec(db, "CREATE TABLE messages (id TEXT PRIMARY KEY, value BLOB) WITHOUT ROWID");
  auto write = [&db](std::uint64_t from, std::uint64_t to) {
    exec(db, "BEGIN");
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO messages VALUES (?, ?)", -1, &st, nullptr);
    for (std::uint64_t i = from; i < to; ++i) {
      std::string k = key_of(i);
      sqlite3_bind_text(st, 1, k.data(), static_cast<int>(k.size()), SQLITE_TRANSIENT);
      sqlite3_bind_blob(st, 2, kValue.data(), static_cast<int>(kValue.size()), SQLITE_STATIC);
      if (sqlite3_step(st) != SQLITE_DONE) die("sqlite: insert");
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    exec(db, "COMMIT");
  };
  return Engine{"SQLite",
                [&db] {
                  sqlite3_close(db);
                  db = nullptr;
                },
                [write](std::uint64_t i) { write(i, i + 1); },
                write,
                [&db](const std::vector<std::uint64_t>& keys) {
                  exec(db, "BEGIN");
                  sqlite3_stmt* st = nullptr;
                  sqlite3_prepare_v2(db, "SELECT value FROM messages WHERE id = ?", -1, &st, nullptr);
                  for (std::uint64_t k : keys) {
                    std::string s = key_of(k);
                    sqlite3_bind_text(st, 1, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
                    if (sqlite3_step(st) != SQLITE_ROW) die("sqlite: a key is missing");
                    sqlite3_reset(st);
                  }
                  sqlite3_finalize(st);
                  exec(db, "COMMIT");
                },
                [&db] {
                  sqlite3_stmt* st = nullptr;
                  sqlite3_prepare_v2(db, "SELECT id, value FROM messages ORDER BY id", -1, &st, nullptr);
                  std::uint64_t n = 0;
                  while (sqlite3_step(st) == SQLITE_ROW) ++n;
                  sqlite3_finalize(st);
                  return n;
                }};
}

}  // namespace

namespace {

// N single-record commits on a table of 100,000 records, between two marker
// writes to standard error, so that `strace -f -e trace=write,pwrite64,pwritev,
// fdatasync` shows exactly what the commits cost.
int commit_probe(std::uint64_t n, const std::filesystem::path& dir, bool durable) {
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::unique_ptr<lumo::DatabaseHandle> holder;
  Engine e = lumo_engine(dir, holder, "probe", lumo::DatabaseSettings::create());
  e.bulk(0, 100000);
  for (std::uint64_t i = 0; i < 200; ++i) e.commit_one(100000 + i);
  const char start[] = "commit probe: start\n";
  if (::write(2, start, sizeof start - 1) < 0) return 1;
  const lumo::TableSpec spec = lumo::TableSpec::text_to_bytes("messages");
  for (std::uint64_t i = 0; i < n; ++i) {
    if (durable) {
      e.commit_one(200000 + i);
      continue;
    }
    auto txn = holder->begin_write();
    if (!txn) die("lumo: " + txn.error().text());
    {
      auto table = txn->open_table(spec);
      if (!table || !table->insert(key_of(200000 + i), lumo::bytes_of(kValue))) die("lumo: insert failed");
    }
    if (auto c = txn->commit_without_sync(); !c) die("lumo: " + c.error().text());
  }
  const char end[] = "commit probe: end\n";
  if (::write(2, end, sizeof end - 1) < 0) return 1;
  e.close();
  std::filesystem::remove_all(dir);
  return 0;
}

// Bytes of every file an engine keeps in its folder (LMDB's data and lock
// files, SQLite's database and its log).
std::uint64_t folder_bytes(const std::filesystem::path& dir) {
  std::uint64_t total = 0;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir, ignored))
    if (entry.is_regular_file(ignored)) total += entry.file_size(ignored);
  return total;
}

lumo::DatabaseSettings roomy_settings() {
  // The default 1 GiB of caches holds less than the full-size data set,
  // which LMDB keeps in the kernel's page cache.
  auto roomy = lumo::DatabaseSettings::create();
  roomy.read_cache_bytes = std::uint64_t{3} << 30;
  roomy.write_cache_bytes = std::uint64_t{1} << 30;
  return roomy;
}

// Bytes this process has handed to write calls so far ("wchar" of
// /proc/self/io), 0 where the kernel does not say.
std::uint64_t bytes_written_so_far() {
  std::FILE* io = std::fopen("/proc/self/io", "r");
  if (io == nullptr) return 0;
  char line[128];
  unsigned long long value = 0;
  while (std::fgets(line, sizeof line, io) != nullptr)
    if (std::sscanf(line, "wchar: %llu", &value) == 1) break;
  std::fclose(io);
  return value;
}

// One transaction of N inserts and its commit, and nothing else, so that a
// profile of the process is the bulk insert's.
int bulk_probe(std::uint64_t n, const std::filesystem::path& dir, const std::string& name) {
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::unique_ptr<lumo::DatabaseHandle> holder;
  MDB_env* env = nullptr;
  MDB_dbi dbi = 0;
  Engine e = name == "LMDB" ? lmdb_engine(dir, env, dbi)
                            : lumo_engine(dir, holder, "probe",
                                          name == "lumo-4G" ? roomy_settings() : lumo::DatabaseSettings::create());
  const std::uint64_t written_before = bytes_written_so_far();
  const double s = seconds_of([&] { e.bulk(0, n); });
  const std::uint64_t written = bytes_written_so_far() - written_before;
  std::printf("%s bulk insert of %llu: %.3f s, %.0f op/s, files %.0f MB, %.0f MB written\n", name.c_str(),
              static_cast<unsigned long long>(n), s, n / s, folder_bytes(dir) / 1e6, written / 1e6);
  e.close();
  std::filesystem::remove_all(dir);
  return 0;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if ((argc == 4 || argc == 5) && std::string(argv[1]) == "--commit-probe")
    return commit_probe(std::strtoull(argv[2], nullptr, 10), argv[3], argc == 4 || std::string(argv[4]) != "nosync");
  if ((argc == 4 || argc == 5) && std::string(argv[1]) == "--bulk-probe")
    return bulk_probe(std::strtoull(argv[2], nullptr, 10), argv[3], argc == 5 ? argv[4] : "lumo");
  const char* scale_env = std::getenv("LUMO_BENCH_SCALE");
  const std::uint64_t scale = scale_env ? std::max<std::uint64_t>(1, std::strtoull(scale_env, nullptr, 10)) : 1;
  const char* rounds_env = std::getenv("LUMO_BENCH_ROUNDS");
  const int rounds = rounds_env ? std::max(1, std::atoi(rounds_env)) : 3;
  const std::uint64_t commits = 10000 / scale;
  const std::uint64_t bulk = 1000000 / scale;
  const std::uint64_t reads = 1000000 / scale;
  // LUMO_BENCH_REPEAT runs the reads and the scan that many times, so that a
  // profile of the run shows them rather than the load.
  const char* repeat_env = std::getenv("LUMO_BENCH_REPEAT");
  const int profile_repeats = repeat_env ? std::max(0, std::atoi(repeat_env)) : 1;
  const int probe_syncs = static_cast<int>(std::max<std::uint64_t>(200, commits / 10));
  const std::filesystem::path dir =
      argc > 1 ? std::filesystem::path(argv[1])
               : std::filesystem::path("/var/tmp") / ("lumo-bench-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);

  const char* only_env = std::getenv("LUMO_BENCH_ENGINES");
  const std::string only = only_env ? std::string(",") + only_env + "," : std::string();
  auto wanted = [&](const std::string& name) {
    return only.empty() || only.find("," + name + ",") != std::string::npos;
  };
  std::vector<std::string> names;
  for (const char* n : {"lumo", "lumo-4G", "LMDB", "SQLite"})
    if (wanted(n)) names.push_back(n);

  std::vector<std::uint64_t> keys(reads);
  std::mt19937_64 random(42);
  for (auto& k : keys) k = random() % bulk;

  const std::vector<std::string> workloads = {"single-record commits", "bulk insert (one txn)", "random point reads",
                                              "full ordered scan"};
  // ratio name -> one figure per round
  std::map<std::string, std::vector<double>> ratios;
  std::vector<std::string> ratio_order;
  auto note_ratio = [&](const std::string& name, double value) {
    if (!ratios.count(name)) ratio_order.push_back(name);
    ratios[name].push_back(value);
  };

  std::uint64_t lumo_file_bytes = 0;
  double lumo_scan_seconds = 0;
  double lumo_read_seconds = 0;
  for (int round = 0; round < rounds; ++round) {
    std::map<std::string, std::map<std::string, double>> rate;  // workload -> engine -> op/s
    std::map<std::string, double> raw;                          // engine -> raw sync/s beside its commits
    std::map<std::string, std::uint64_t> bulk_bytes;            // engine -> bytes on disk after the bulk insert
    for (std::size_t turn = 0; turn < names.size(); ++turn) {
      const std::string& name = names[(turn + static_cast<std::size_t>(round)) % names.size()];
      const std::filesystem::path here = dir / ("round" + std::to_string(round) + "-" + name);
      std::filesystem::create_directories(here);
      std::unique_ptr<lumo::DatabaseHandle> holder;
      MDB_env* env = nullptr;
      MDB_dbi dbi = 0;
      sqlite3* sql = nullptr;
      Engine e = [&] {
        if (name == "lumo") return lumo_engine(here, holder, name, lumo::DatabaseSettings::create());
        if (name == "lumo-4G") return lumo_engine(here, holder, name, roomy_settings());
        if (name == "LMDB") return lmdb_engine(here, env, dbi);
        return sqlite_engine(here, sql);
      }();
      rate[workloads[1]][name] = bulk / seconds_of([&] { e.bulk(0, bulk); });
      bulk_bytes[name] = folder_bytes(here);
      const double before = zendra::bench::fdatasync_rate(here, probe_syncs);
      rate[workloads[0]][name] = commits / seconds_of([&] {
                                   for (std::uint64_t i = 0; i < commits; ++i) e.commit_one(bulk + i);
                                 });
      const double after = zendra::bench::fdatasync_rate(here, probe_syncs);
      if (before <= 0 || after <= 0) die("cannot measure the disk's fdatasync rate");
      raw[name] = (before + after) / 2;
      rate[workloads[2]][name] = reads * profile_repeats / seconds_of([&] {
                                   for (int i = 0; i < profile_repeats; ++i) e.reads(keys);
                                 });
      std::uint64_t scanned = 0;
      const double s = seconds_of([&] {
                         for (int i = 0; i < profile_repeats; ++i) scanned = e.scan();
                       }) /
                       profile_repeats;
      if (profile_repeats > 0 && scanned != bulk + commits)
        die(name + ": the scan saw " + std::to_string(scanned) + " entries");
      rate[workloads[3]][name] = scanned / s;
      if (name == "lumo") {
        std::error_code ignored;
        lumo_file_bytes = std::filesystem::file_size(here / "lumo.lumo", ignored);
        lumo_scan_seconds = s;
        lumo_read_seconds = reads / rate[workloads[2]][name];
      }
      e.close();
      std::filesystem::remove_all(here);
      std::fprintf(stderr, "round %d: %s done\n", round + 1, name.c_str());
    }

    auto figure = [](const std::map<std::string, double>& r, const std::string& name) {
      auto it = r.find(name);
      return it == r.end() ? std::string("-") : std::to_string(static_cast<long long>(it->second));
    };
    auto ratio = [&](const std::string& w, const std::map<std::string, double>& r, const std::string& a,
                     const std::string& b) {
      auto x = r.find(a), y = r.find(b);
      if (x == r.end() || y == r.end()) return std::string("-");
      note_ratio(w + ": " + a + "/" + b, x->second / y->second);
      char buf[32];
      std::snprintf(buf, sizeof buf, "%.2f", x->second / y->second);
      return std::string(buf);
    };
    std::printf("round %d\n", round + 1);
    std::printf("%-24s %12s %12s %12s %12s %10s %12s %14s\n", "workload", "lumo op/s", "lumo-4G op/s", "LMDB op/s",
                "SQLite op/s", "lumo/LMDB", "lumo/SQLite", "lumo-4G/LMDB");
    for (const std::string& w : workloads) {
      const auto& r = rate[w];
      const std::string a = ratio(w, r, "lumo", "LMDB");
      const std::string b = ratio(w, r, "lumo", "SQLite");
      const std::string c = ratio(w, r, "lumo-4G", "LMDB");
      std::printf("%-24s %12s %12s %12s %12s %10s %12s %14s\n", w.c_str(), figure(r, "lumo").c_str(),
                  figure(r, "lumo-4G").c_str(), figure(r, "LMDB").c_str(), figure(r, "SQLite").c_str(), a.c_str(),
                  b.c_str(), c.c_str());
    }
    std::printf("single-record commits against the raw rate beside them (4 KiB write + fdatasync):");
    for (const std::string& name : names) {
      const double x = rate[workloads[0]][name] / raw[name];
      note_ratio("single-record commits: " + name + "/raw", x);
      std::printf("  %s %.2f (raw %.0f/s)", name.c_str(), x, raw[name]);
    }
    std::printf("\nfiles after the bulk insert:");
    for (const std::string& name : names) std::printf("  %s %.0f MB", name.c_str(), bulk_bytes[name] / 1e6);
    std::printf("\n\n");
    std::fflush(stdout);
  }

  if (lumo_file_bytes > 0) {
    // Every page read from the file is checked once against its checksum;
    // the cost is bounded by hashing the whole file once.
    std::vector<std::uint8_t> page(4096, 0x5A);
    const int hashes = 200000;
    std::uint64_t sink = 0;
    const double t = seconds_of([&] {
      for (int i = 0; i < hashes; ++i) {
        page[0] = static_cast<std::uint8_t>(i);
        sink += lumo::xxh3_128(page).low;
      }
    });
    const double rate = hashes * 4096.0 / t;
    const double whole = lumo_file_bytes / rate;
    std::printf(
        "checksums on read: XXH3-128 at %.1f GB/s over 4 KiB pages; checking all %.0f MB of lumo's file once "
        "takes %.0f ms, against %.0f ms for its full scan and %.0f ms for its point reads at default settings (last "
        "round)%s\n\n",
        rate / 1e9, lumo_file_bytes / 1e6, whole * 1e3, lumo_scan_seconds * 1e3, lumo_read_seconds * 1e3,
        sink == 42 ? " " : "");
  }
  std::printf("median of the rounds' ratios\n");
  for (const std::string& name : ratio_order) std::printf("  %-48s %.2f\n", name.c_str(), median(ratios[name]));
  if (argc <= 1) std::filesystem::remove_all(dir);
  return 0;
}
