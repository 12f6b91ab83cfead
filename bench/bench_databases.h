// Legacy databases of the sizes production ones reach, built with the legacy writer (rules/) and
// installed (".rules", its mapped twin ".rulesdump", the lock file) in a directory of the build
// tree, where later runs find them again: building the largest takes several seconds.
//
//   NAME                 RULES   EACH RULE                      ROOT MAPS                ARENA
//   kSmall               1,300   prefix, filter, set, fp key    small                    ~1 MiB
//   kLargeMaps           1,300   as kSmall                      450k domains, 400k       ~64 MiB
//                                                               targets
//   kManyRules          10,000   as kSmall                      350k domains, 300k       ~56 MiB
//                                                               targets
//   kFalsePositives     10,000   as kSmall, a flow pattern and  small                    ~69 MiB
//                                10 false-positive entries
//                                with a pattern each
//   kPackedRules        10,000   as kSmall                      small                    ~8 MiB
//
// Every rule matches by prefix ("e<n>|"), so a flow that starts otherwise makes the chain
// check try every rule of the group that holds them all. The cache directory is
// ZELT_BENCH_CACHE_DIR (set by the build); a database whose directory lacks the stamp file is
// rebuilt.
#ifndef ZELT_BENCH_BENCH_DATABASES_H
#define ZELT_BENCH_BENCH_DATABASES_H

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "rules/legacy_db_writer.h"
#include "testing/quiet_twins.h"
#include "zelt/database.h"

#ifndef ZELT_BENCH_CACHE_DIR
#error "ZELT_BENCH_CACHE_DIR names the directory of the cached databases"
#endif

namespace zelt::bench {

enum class BenchDb { kSmall, kLargeMaps, kManyRules, kFalsePositives, kPackedRules };

struct BenchDbShape {
  const char *name;
  int rules;
  int domains;
  int targets;
  int fp_entries;  // per rule, each with a flow pattern
};

inline BenchDbShape ShapeOf(BenchDb db) {
  switch (db) {
    case BenchDb::kSmall: return {"small-1300", 1300, 2000, 3000, 0};
    case BenchDb::kLargeMaps: return {"large-maps-1300", 1300, 450000, 400000, 0};
    case BenchDb::kManyRules: return {"many-rules-10k", 10000, 350000, 300000, 0};
    case BenchDb::kFalsePositives: return {"false-positives-10k", 10000, 2000, 3000, 10};
    case BenchDb::kPackedRules: return {"packed-rules-10k", 10000, 2000, 3000, 0};
  }
  return {"small-1300", 1300, 2000, 3000, 0};
}

inline zelt::rules::LegacyDatabase DescribeBenchDb(const BenchDbShape &shape) {
  using zelt::rules::LegacyRule;
  zelt::rules::LegacyDatabase db;
  db.db_sig = 1;
  for (int i = 0; i < 4000; ++i) {
    db.func_dict.push_back({"function_" + std::to_string(i), {'a', 0, 0}});
    if (i % 4 == 0) db.func_dict_extra.push_back("extra_function_" + std::to_string(i));
  }
  for (int i = 0; i < shape.domains; ++i) {
    db.domain_map.push_back("host" + std::to_string(i) + ".example");
  }
  for (int i = 0; i < shape.targets; ++i) {
    db.target_set.push_back("/site/page" + std::to_string(i) + ".php");
  }
  for (int c = 'a'; c <= 'z'; ++c) db.letter_map.push_back({std::string(1, static_cast<char>(c)), "fn"});
  db.groups.push_back({1, "all", 1, {}});
  for (int i = 0; i < shape.rules; ++i) {
    LegacyRule r;
    r.rule_id = static_cast<uint64_t>(1000 + i);
    r.rule_info = "rule number " + std::to_string(i);
    r.match_mode = MATCH_MODE_PREFIX;
    r.prefix = "e" + std::to_string(i) + "|";
    r.param_suffix = ".php";
    r.script_suffix = "/index.php";
    r.func_filter = std::vector<std::string>{"eval", "system", "exec", "f" + std::to_string(i)};
    r.param_set = {"/etc/passwd", "/tmp/x" + std::to_string(i), ".htaccess", "wp-config.php"};
    zelt::rules::LegacyFpKey key{"/known" + std::to_string(i) + ".php", {}};
    if (shape.fp_entries > 0) {
      r.flow_pattern.regex = "^e" + std::to_string(i) + "\\|k\\|";
      for (int e = 0; e < shape.fp_entries; ++e) {
        LegacyRule entry;
        entry.value_class = "B";
        entry.flow_pattern.regex =
            "^e" + std::to_string(i) + "\\|f" + std::to_string(e) + "\\|[a-z]+\\|";
        key.entries.push_back(entry);
      }
    }
    r.fp_table.keys = {key};
    db.rules.push_back(r);
    db.groups[0].members.push_back(r.rule_id);
  }
  return db;
}

// The installed directory of the database (built when missing): ".rules", ".rulesdump" and
// ".zelt-lock". Beside it, "<dir>-dump" holds the same ".rules" without its mapped twin, so
// that a load there restores the dump. Exits when the database cannot be built.
inline std::string InstalledBenchDb(BenchDb which) {
  namespace fs = std::filesystem;
  const BenchDbShape shape = ShapeOf(which);
  const std::string dir = std::string(ZELT_BENCH_CACHE_DIR) + "/" + shape.name;
  const std::string dump_dir = dir + "-dump";
  const std::string stamp = dir + "/.complete";
  if (fs::exists(stamp)) return dir;
  try {
    fs::remove_all(dir);
    fs::remove_all(dump_dir);
    zelt::rules::LegacyDescription description;
    description.database = DescribeBenchDb(shape);
    zelt::testing::WriteLegacyFiles(description, dir, true);
    fs::create_directories(dump_dir);
    fs::copy_file(dir + "/" + zelt::rules::kRulesFile,
                  dump_dir + "/" + zelt::rules::kRulesFile);
    std::ofstream(dir + "/.zelt-lock").flush();
    std::ofstream(dump_dir + "/.zelt-lock").flush();
    std::ofstream(stamp) << "ok\n";
  } catch (const std::exception &e) {
    std::fprintf(stderr, "cannot build the database %s: %s\n", shape.name, e.what());
    std::exit(1);
  }
  return dir;
}

inline std::string DumpOnlyDir(const std::string &installed) { return installed + "-dump"; }

}  // namespace zelt::bench

#endif  // ZELT_BENCH_BENCH_DATABASES_H
