/*
 * Rule database: the record layout of a legacy rules database and the global copy state.
 *
 * A legacy database is an arena of the region allocator in which a builder laid out linked
 * records; the records are used in place after a restore or a mapping, so their layout is the
 * file format. All fields are little-endian; pointers are 8 bytes and point into the same arena
 * (or are NULL). Nothing is aligned: every record is packed, and an array of pointers is an
 * array of one-pointer packed cells. Read fields as members (by value); never take the address
 * of a pointer member as a typed pointer.
 *
 * Fields named reserved_N (N being the offset) are not read; a builder writes zero there.
 *
 * Roots (slot 0 of the arena's pointer table): a db_root for ".rules" / ".rulesdump"; the first
 * chain_rule of the script's list for ".srule" / ".sruledump"; a typed_map of script key to a
 * base-name text for "autorules.slist" / "autorules.slistdump".
 */
#ifndef ZELT_DATABASE_H
#define ZELT_DATABASE_H

#include <stddef.h>
#include <stdint.h>

#include "zelt/containers.h"

#ifdef __cplusplus
extern "C" {
#endif

#pragma pack(push, 1)

/* pattern_slot: one compiled pattern, embedded in larger records (32 bytes).
 *
 *   OFFSET  SIZE  DESCRIPTION
 *        0     4  pattern_count  signed; the pattern is present only when positive
 *        4     4  reserved_4
 *        8     8  code           compiled PCRE pattern (serialised form, an arena block)
 *       16     8  reserved_16
 *       24     8  extra          PCRE study data, or NULL
 *
 * Compiled patterns are stored in PCRE 8's serialised form: `code` is the compiled pattern
 * (PCRE_INFO_SIZE bytes); `extra` is a pcre_extra block whose flags are PCRE_EXTRA_STUDY_DATA
 * and whose study_data points to the study bytes (PCRE_INFO_STUDYSIZE), all in the arena, so
 * that `code` and `extra` go to pcre_exec and pcre_pattern_to_host_byte_order as they are.
 */
typedef struct pattern_slot {
  int32_t pattern_count;
  uint32_t reserved_4;
  void *code;
  uint64_t reserved_16;
  void *extra;
} pattern_slot;

/* match_kind values of a match_slot and script_match_kind values of a chain_rule. */
#define MATCH_KIND_PREFIX 1  /* match_slot: the text starts with `text` */
#define MATCH_KIND_PATTERN 2 /* match_slot: `pattern` matches */
#define SCRIPT_MATCH_SUFFIX 1  /* the script name ends with `script_suffix` */
#define SCRIPT_MATCH_PATTERN 2 /* `script_pattern` matches the script name */

/* match_slot: a condition on a text, embedded in chain_rule (56 bytes).
 *
 *   OFFSET  SIZE  DESCRIPTION
 *        0     4  match_kind  unsigned; 1 prefix `text`, 2 `pattern`, other: no condition
 *        4     4  text_len    signed; length of `text`
 *        8     8  text        text for kind 1
 *       16    32  pattern     pattern_slot for kind 2
 *       48     8  reserved_48
 */
typedef struct match_slot {
  uint32_t match_kind;
  int32_t text_len;
  const char *text;
  pattern_slot pattern;
  uint64_t reserved_48;
} match_slot;

struct chain_rule;

/* One item of an fp_table's entry_lists array: the first false-positive entry of one key. */
typedef struct fp_entry_slot {
  struct chain_rule *first;
} fp_entry_slot;

/* fp_table: false-positive table, embedded in db_root and chain_rule (40 bytes).
 *
 *   OFFSET  SIZE  DESCRIPTION
 *        0    24  keys              rev_ordered_set of script-path endings; "***" is the fallback
 *       24     8  entry_lists       array of entry_list_count slots; slot i is the first entry
 *                                   (a chain_rule, linked by next) for key i
 *       32     4  entry_list_count  signed
 *       36     4  reserved_36
 */
typedef struct fp_table {
  rev_ordered_set keys;
  fp_entry_slot *entry_lists;
  int32_t entry_list_count;
  uint32_t reserved_36;
} fp_table;

/* rule_flags bits of a chain_rule. */
#define RULE_FLAG_TARGET_CHECK 1
#define RULE_FLAG_FP_TARGET_ONLY 2
#define RULE_FLAG_READ_ONLY_EXEMPT 4
#define RULE_FLAG_REQUEST_INIT 8

/* rule_type values of a chain_rule; any other value is a general rule. */
#define RULE_TYPE_MARKED_FILE 1             /* a parameter names a danger-marked file */
#define RULE_TYPE_MARKED_OR_EXCLUDED 2      /* a marked file, or the exclusion pattern matches;
                                               also gives chain category 2 */

/* rule_kind values of a chain_rule. */
#define RULE_KIND_CATEGORY_ONE 1        /* chain category 1 */
#define RULE_KIND_NEVER_CATEGORY_TWO 4  /* never chain category 2 */

/* match_mode values of a chain_rule. */
#define MATCH_MODE_PATTERN 0 /* flow_pattern */
#define MATCH_MODE_PREFIX 1  /* prefix */
/* any other value: first_char */

/* chain_rule: one rule (464 bytes). Also a false-positive entry of an fp_table list, where only
 * value_class, flow_pattern and next are read.
 *
 *   OFFSET  SIZE  DESCRIPTION
 *        0     8  rule_id            unsigned; low 32 bits: chain id and whitelist key
 *        8     8  rule_info          the rule's name text
 *       16     8  value_class        false-positive entries: text; 'A' first = empty values only
 *       24    32  flow_pattern       pattern_slot matched against the flow (entries: the value)
 *       56     8  reserved_56
 *       64     4  flow_mark          signed; non-zero upper-cases the flow's first byte;
 *                                    1 reports a match at once, without the false-positive check
 *       68     4  reserved_68
 *       72    56  match1             match_slot tested on the parameters
 *      128    56  match2             match_slot tested on parameter 0
 *      184    56  match3             match_slot tested on parameter 1
 *      240     8  param_suffix       text some parameter value must end with
 *      248     8  param_suffix_len   unsigned; 0 = no condition
 *      256     4  script_match_kind  unsigned; 1 script_suffix, 2 script_pattern, other: none
 *      260     4  reserved_260
 *      264     8  script_suffix      text
 *      272     8  script_suffix_len  unsigned
 *      280    32  script_pattern     pattern_slot
 *      312     8  reserved_312
 *      320     4  mail_check         signed; 1 = a general rule's verdict is the mail heuristic's
 *      324     4  rule_level         signed; tried only when the minimum level is not above it
 *      328     8  reserved_328
 *      336     8  func_filter        typed_map of function names (values not read)
 *      344     4  use_func_filter    unsigned; non-zero = the function must be a key of it
 *      348     4  rule_kind          signed; RULE_KIND_*
 *      352     4  rule_type          signed; RULE_TYPE_*, other values = general rule
 *      356     4  use_param_set      signed; non-zero = a value longer than 4 ends with an entry
 *      360    24  param_set          rev_ordered_set of parameter-value endings
 *      384    40  fp_table           own false-positive table, used when entry_list_count > 0
 *      424     8  next               next rule of its list
 *      432     4  rule_flags         signed; RULE_FLAG_* bits
 *      436     1  first_char         compared with the flow's first byte
 *      437     3  reserved_437
 *      440     8  prefix             text the flow must start with
 *      448     8  prefix_len         unsigned; 0 = no match
 *      456     4  match_mode         unsigned; MATCH_MODE_*, other values = first_char
 *      460     4  reserved_460
 */
typedef struct chain_rule {
  uint64_t rule_id;
  const char *rule_info;
  const char *value_class;
  pattern_slot flow_pattern;
  uint64_t reserved_56;
  int32_t flow_mark;
  uint32_t reserved_68;
  match_slot match1;
  match_slot match2;
  match_slot match3;
  const char *param_suffix;
  uint64_t param_suffix_len;
  uint32_t script_match_kind;
  uint32_t reserved_260;
  const char *script_suffix;
  uint64_t script_suffix_len;
  pattern_slot script_pattern;
  uint64_t reserved_312;
  int32_t mail_check;
  int32_t rule_level;
  uint64_t reserved_328;
  typed_map *func_filter;
  uint32_t use_func_filter;
  int32_t rule_kind;
  int32_t rule_type;
  int32_t use_param_set;
  rev_ordered_set param_set;
  struct fp_table fp_table;
  struct chain_rule *next;
  int32_t rule_flags;
  char first_char;
  uint8_t reserved_437[3];
  const char *prefix;
  uint64_t prefix_len;
  uint32_t match_mode;
  uint32_t reserved_460;
} chain_rule;

/* group_member: list cell of a rule_group (16 bytes): rule at 0, next at 8. Named with its
 * struct tag only: glibc declares a function group_member (<unistd.h>, _GNU_SOURCE), and a
 * typedef of that name would collide with it. */
struct group_member {
  chain_rule *rule;
  struct group_member *next;
};

/* rule_group: a group of rules (40 bytes).
 *
 *   OFFSET  SIZE  DESCRIPTION
 *        0     4  group_id       unsigned; compared with the group key of a chain check
 *        4     4  reserved_4
 *        8     8  group_name     name text
 *       16     4  reserved_16
 *       20     4  group_default  unsigned; non-zero = scanned for every key
 *       24     8  members        first group_member
 *       32     8  next           next group, NULL at the end
 */
typedef struct rule_group {
  uint32_t group_id;
  uint32_t reserved_4;
  const char *group_name;
  uint32_t reserved_16;
  uint32_t group_default;
  struct group_member *members;
  struct rule_group *next;
} rule_group;

/* param_pattern: list record of db_root.param_patterns (56 bytes).
 *
 *   OFFSET  SIZE  DESCRIPTION
 *        0     8  reserved_0
 *        8     8  code           compiled PCRE pattern
 *       16     8  reserved_16
 *       24     8  extra          PCRE study data (as in pattern_slot), or NULL
 *       32     8  reserved_32
 *       40     4  pattern_count  signed; the record is used only when positive
 *       44     4  rce_mark       signed; 1 = a match turns the remote-code-execution logger on
 *       48     8  next           next record, NULL at the end
 */
typedef struct param_pattern {
  uint64_t reserved_0;
  void *code;
  uint64_t reserved_16;
  void *extra;
  uint64_t reserved_32;
  int32_t pattern_count;
  int32_t rce_mark;
  struct param_pattern *next;
} param_pattern;

/* func_info: the value bytes of a func_dict entry (at least 3 bytes).
 *
 *   OFFSET  SIZE  DESCRIPTION
 *        0     1  call_code    the function's call-code letter in flows
 *        1     1  marker       copied out by zelt_is_function_hooked, otherwise not read
 *        2     1  param_check  '0' plus FUNC_CHECK_* flags
 */
typedef struct func_info {
  char call_code;
  char marker;
  char param_check;
} func_info;

#define FUNC_CHECK_DOMAINS 2  /* look parameter domains up in domain_map */
#define FUNC_CHECK_PATTERNS 4 /* try param_patterns */

/* db_root: root of a rules database (2392 bytes).
 *
 *   OFFSET  SIZE  DESCRIPTION
 *        0     8  param_patterns   first param_pattern
 *        8    32  func_dict        typed_map: function name -> func_info value bytes
 *       40    32  domain_map       typed_map of domain names (values not read)
 *       72    24  reserved_72
 *       96     8  rule_list        first chain_rule of all rules, linked by next
 *      104     8  group_list       first rule_group
 *      112    32  letter_map       typed_map: one-letter call code -> NUL-terminated name bytes
 *      144    32  rules_whitelist  typed_map filled at load time; all zero in the file
 *      176    64  reserved_176
 *      240    32  func_dict_extra  typed_map of further function names (values not read)
 *      272    40  fp_table         the global false-positive table
 *      312  2048  reserved_312
 *     2360     8  db_sig           signed database signature
 *     2368    24  target_set       rev_ordered_set of the target detection
 */
typedef struct db_root {
  param_pattern *param_patterns;
  typed_map func_dict;
  typed_map domain_map;
  uint8_t reserved_72[24];
  chain_rule *rule_list;
  rule_group *group_list;
  typed_map letter_map;
  typed_map rules_whitelist;
  uint8_t reserved_176[64];
  typed_map func_dict_extra;
  struct fp_table fp_table;
  uint8_t reserved_312[2048];
  int64_t db_sig;
  rev_ordered_set target_set;
} db_root;

#pragma pack(pop)

/* ---- global copy state ------------------------------------------------------------------ */

/* Root of the loaded legacy database; &empty_root while the combined database is in use; NULL
 * when nothing is loaded. Set by the loader, cleared by zelt_free_global_copy, read by checks. */
extern db_root *global_copy_root;
/* All zero except its rules_whitelist, which the loader fills while the combined database is in
 * use. */
extern db_root empty_root;
/* Views into the loaded root: NULL whenever global_copy_root is NULL or &empty_root. */
extern typed_map *func_dict_view;       /* root's func_dict */
extern typed_map *domain_map_view;      /* root's domain_map */
extern typed_map *func_dict_extra_view; /* root's func_dict_extra */
extern fp_table *fp_table_view;         /* root's fp_table */
extern rev_ordered_set *target_set_view; /* root's target_set */

/* ---- layout checks ---------------------------------------------------------------------- */

#ifdef __cplusplus
#define ZELT_DATABASE_STATIC_ASSERT_(cond) static_assert(cond, #cond)
#else
#define ZELT_DATABASE_STATIC_ASSERT_(cond) _Static_assert(cond, #cond)
#endif

ZELT_DATABASE_STATIC_ASSERT_(sizeof(pattern_slot) == 32);
ZELT_DATABASE_STATIC_ASSERT_(offsetof(pattern_slot, pattern_count) == 0);
ZELT_DATABASE_STATIC_ASSERT_(offsetof(pattern_slot, code) == 8);
ZELT_DATABASE_STATIC_ASSERT_(offsetof(pattern_slot, extra) == 24);

ZELT_DATABASE_STATIC_ASSERT_(sizeof(match_slot) == 56);
ZELT_DATABASE_STATIC_ASSERT_(offsetof(match_slot, match_kind) == 0);
ZELT_DATABASE_STATIC_ASSERT_(offsetof(match_slot, text_len) == 4);
ZELT_DATABASE_STATIC_ASSERT_(offsetof(match_slot, text) == 8);
ZELT_DATABASE_STATIC_ASSERT_(offsetof(match_slot, pattern) == 16);
ZELT_DATABASE_STATIC_ASSERT_(offsetof(match_slot, reserved_48) == 48);

ZELT_DATABASE_STATIC_ASSERT_(sizeof(fp_entry_slot) == 8);
ZELT_DATABASE_STATIC_ASSERT_(sizeof(fp_table) == 40);
ZELT_DATABASE_STATIC_ASSERT_(offsetof(fp_table, keys) == 0);
ZELT_DATABASE_STATIC_ASSERT_(offsetof(fp_table, entry_lists) == 24);
ZELT_DATABASE_STATIC_ASSERT_(offsetof(fp_table, entry_list_count) == 32);

ZELT_DATABASE_STATIC_ASSERT_(sizeof(chain_rule) == 464);
ZELT_DATABASE_STATIC_ASSERT_(offsetof(chain_rule, rule_id) == 0);
ZELT_DATABASE_STATIC_ASSERT_(offsetof(chain_rule, rule_info) == 8);
ZELT_DATABASE_STATIC_ASSERT_(offsetof(chain_rule, value_class) == 16);
ZELT_DATABASE_STATIC_ASSERT_(offsetof(chain_rule, flow_pattern) == 24);
ZELT_DATABASE_STATIC_ASSERT_(offsetof(chain_rule, flow_mark) == 64);
ZELT_DATABASE_STATIC_ASSERT_(offsetof(chain_rule, match1) == 72);
ZELT_DATABASE_STATIC_ASSERT_(offsetof(chain_rule, match2) == 128);
ZELT_DATABASE_STATIC_ASSERT_(offsetof(chain_rule, match3) == 184);
ZELT_DATABASE_STATIC_ASSERT_(offsetof(chain_rule, param_suffix) == 240);
ZELT_DATABASE_STATIC_ASSERT_(offsetof(chain_rule, param_suffix_len) == 248);
ZELT_DATABASE_STATIC_ASSERT_(offsetof(chain_rule, script_match_kind) == 256);
ZELT_DATABASE_STATIC_ASSERT_(offsetof(chain_rule, script_suffix) == 264);
ZELT_DATABASE_STATIC_ASSERT_(offsetof(chain_rule, script_suffix_len) == 272);
ZELT_DATABASE_STATIC_ASSERT_(offsetof(chain_rule, script_pattern) == 280);
ZELT_DATABASE_STATIC_ASSERT_(offsetof(chain_rule, mail_check) == 320);
ZELT_DATABASE_STATIC_ASSERT_(offsetof(chain_rule, rule_level) == 324);
ZELT_DATABASE_STATIC_ASSERT_(offsetof(chain_rule, func_filter) == 336);
ZELT_DATABASE_STATIC_ASSERT_(offsetof(chain_rule, use_func_filter) == 344);
ZELT_DATABASE_STATIC_ASSERT_(offsetof(chain_rule, rule_kind) == 348);
ZELT_DATABASE_STATIC_ASSERT_(offsetof(chain_rule, rule_type) == 352);
ZELT_DATABASE_STATIC_ASSERT_(offsetof(chain_rule, use_param_set) == 356);
ZELT_DATABASE_STATIC_ASSERT_(offsetof(chain_rule, param_set) == 360);
ZELT_DATABASE_STATIC_ASSERT_(offsetof(chain_rule, fp_table) == 384);
ZELT_DATABASE_STATIC_ASSERT_(offsetof(chain_rule, next) == 424);
ZELT_DATABASE_STATIC_ASSERT_(offsetof(chain_rule, rule_flags) == 432);
ZELT_DATABASE_STATIC_ASSERT_(offsetof(chain_rule, first_char) == 436);
ZELT_DATABASE_STATIC_ASSERT_(offsetof(chain_rule, prefix) == 440);
ZELT_DATABASE_STATIC_ASSERT_(offsetof(chain_rule, prefix_len) == 448);
ZELT_DATABASE_STATIC_ASSERT_(offsetof(chain_rule, match_mode) == 456);
ZELT_DATABASE_STATIC_ASSERT_(offsetof(chain_rule, reserved_460) == 460);

ZELT_DATABASE_STATIC_ASSERT_(sizeof(struct group_member) == 16);
ZELT_DATABASE_STATIC_ASSERT_(offsetof(struct group_member, rule) == 0);
ZELT_DATABASE_STATIC_ASSERT_(offsetof(struct group_member, next) == 8);

ZELT_DATABASE_STATIC_ASSERT_(sizeof(rule_group) == 40);
ZELT_DATABASE_STATIC_ASSERT_(offsetof(rule_group, group_id) == 0);
ZELT_DATABASE_STATIC_ASSERT_(offsetof(rule_group, group_name) == 8);
ZELT_DATABASE_STATIC_ASSERT_(offsetof(rule_group, group_default) == 20);
ZELT_DATABASE_STATIC_ASSERT_(offsetof(rule_group, members) == 24);
ZELT_DATABASE_STATIC_ASSERT_(offsetof(rule_group, next) == 32);

ZELT_DATABASE_STATIC_ASSERT_(sizeof(param_pattern) == 56);
ZELT_DATABASE_STATIC_ASSERT_(offsetof(param_pattern, code) == 8);
ZELT_DATABASE_STATIC_ASSERT_(offsetof(param_pattern, extra) == 24);
ZELT_DATABASE_STATIC_ASSERT_(offsetof(param_pattern, pattern_count) == 40);
ZELT_DATABASE_STATIC_ASSERT_(offsetof(param_pattern, rce_mark) == 44);
ZELT_DATABASE_STATIC_ASSERT_(offsetof(param_pattern, next) == 48);

ZELT_DATABASE_STATIC_ASSERT_(sizeof(func_info) == 3);
ZELT_DATABASE_STATIC_ASSERT_(offsetof(func_info, call_code) == 0);
ZELT_DATABASE_STATIC_ASSERT_(offsetof(func_info, marker) == 1);
ZELT_DATABASE_STATIC_ASSERT_(offsetof(func_info, param_check) == 2);

ZELT_DATABASE_STATIC_ASSERT_(sizeof(db_root) == 2392);
ZELT_DATABASE_STATIC_ASSERT_(offsetof(db_root, param_patterns) == 0);
ZELT_DATABASE_STATIC_ASSERT_(offsetof(db_root, func_dict) == 8);
ZELT_DATABASE_STATIC_ASSERT_(offsetof(db_root, domain_map) == 40);
ZELT_DATABASE_STATIC_ASSERT_(offsetof(db_root, reserved_72) == 72);
ZELT_DATABASE_STATIC_ASSERT_(offsetof(db_root, rule_list) == 96);
ZELT_DATABASE_STATIC_ASSERT_(offsetof(db_root, group_list) == 104);
ZELT_DATABASE_STATIC_ASSERT_(offsetof(db_root, letter_map) == 112);
ZELT_DATABASE_STATIC_ASSERT_(offsetof(db_root, rules_whitelist) == 144);
ZELT_DATABASE_STATIC_ASSERT_(offsetof(db_root, reserved_176) == 176);
ZELT_DATABASE_STATIC_ASSERT_(offsetof(db_root, func_dict_extra) == 240);
ZELT_DATABASE_STATIC_ASSERT_(offsetof(db_root, fp_table) == 272);
ZELT_DATABASE_STATIC_ASSERT_(offsetof(db_root, reserved_312) == 312);
ZELT_DATABASE_STATIC_ASSERT_(offsetof(db_root, db_sig) == 2360);
ZELT_DATABASE_STATIC_ASSERT_(offsetof(db_root, target_set) == 2368);

#undef ZELT_DATABASE_STATIC_ASSERT_

#ifdef __cplusplus
}
#endif

#endif /* ZELT_DATABASE_H */
