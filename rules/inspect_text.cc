// Text form of the inspection documents. Every value printed here comes from the document, so
// the two forms cannot disagree.
#include "rules/inspect_text.h"

#include <cstdio>
#include <string>

namespace zelt::rules {
namespace {

// A JSON value as it is printed in a line: strings quoted, null as "none".
std::string Value(const Json &v) {
  if (v.is_null()) return "none";
  // The replace handler turns bytes that are not valid UTF-8 into U+FFFD. The default handler
  // throws on them, so one odd name would stop the whole rendering.
  if (v.is_string()) return v.dump(-1, ' ', false, Json::error_handler_t::replace);
  return v.dump();
}

// Sixteen digits, the "0x" and the terminating null need 19 bytes, so the buffer holds the largest
// value. Nothing is padded: 0 gives "0x0" and 255 gives "0xff".
std::string Hex(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

// Strings go in without quotes or escapes, unlike in Value: the items A and B with separator "|"
// give A|B. An empty array gives "-", so a label is not left with nothing after it.
std::string Join(const Json &items, const char *separator = ", ") {
  std::string s;
  for (const Json &item : items) {
    if (!s.empty()) s += separator;
    s += item.is_string() ? item.get<std::string>() : item.dump();
  }
  return s.empty() ? "-" : s;
}

// "compiled pattern only, no source; size 80, options ANCHORED|CASELESS, 0 captures, first
// char 'e'"; or "no pattern" for an absent slot.
std::string Pattern(const Json &p) {
  // An object without a "present" key counts as present. The contains test comes first because
  // operator[] on a const Json needs the key to exist.
  if (p.contains("present") && !p["present"].get<bool>()) {
    return "no pattern (count " + p["count"].dump() + ")";
  }
  std::string s = p["kept"].get<std::string>();
  // A pattern with an error ends here, before the fields below are read, so such an object needs
  // no size, options or capture_count.
  if (p.contains("error")) return s + "; " + p["error"].get<std::string>();
  s += "; size " + p["size"].dump() + ", options " + Join(p["options"], "|") + ", " +
       p["capture_count"].dump() + " captures";
  // The first_char and last_literal keys must exist even when there is nothing to show: null, not
  // absence, leaves the part out.
  if (!p["first_char"].is_null()) s += ", first char " + Value(p["first_char"]);
  if (!p["last_literal"].is_null()) s += ", last literal " + Value(p["last_literal"]);
  if (p["studied"].get<bool>()) s += ", studied";
  return s;
}

// Collects the output in the order the functions below add it. One indent step is two spaces, so
// indent 2 puts four spaces before the line. Only the start is indented: text that itself contains
// newlines continues at column zero.
class Lines {
 public:
  void Add(int indent, const std::string &line) {
    text_.append(static_cast<size_t>(indent) * 2, ' ');
    text_ += line;
    text_ += '\n';
  }
  // Moves the text out, so it belongs after the last Add.
  std::string Take() { return std::move(text_); }

 private:
  std::string text_;
};

// Serves both a rule's own table and the database's, hence the indent parameter: keys go one step
// in and their entries two. The heading prints the document's entry_list_count, while the count
// beside a key is the size of the array listed under it.
void FpTable(Lines &out, int indent, const Json &table) {
  out.Add(indent, "fp_table: " + table["entry_list_count"].dump() + " entry lists");
  for (const Json &list : table["keys"]) {
    out.Add(indent + 1, "key " + Value(list["key"]) + ": " +
                            std::to_string(list["entries"].size()) + " entries");
    for (const Json &e : list["entries"]) {
      out.Add(indent + 2, "value_class " + Value(e["value_class"]) + ", flow " +
                              Pattern(e["flow_pattern"]));
    }
  }
}

// The presence of "pattern" picks the form; without it the slot must hold text and text_len. The
// length is printed separately because quoting can lengthen the text: a single tab byte shows as
// "\t" but counts as 1.
void MatchSlot(Lines &out, int indent, const std::string &name, const Json &slot) {
  if (slot.contains("pattern")) {
    out.Add(indent, name + ": pattern " + Pattern(slot["pattern"]));
  } else {
    out.Add(indent, name + ": prefix " + Value(slot["text"]) + " (" + slot["text_len"].dump() +
                        " bytes)");
  }
}

// Prints one heading and then the details one step deeper, for legacy database rules and
// per-script rules alike. The match, conditions and fp_table keys are read without a test, so a
// rule must have them.
void Rule(Lines &out, int indent, const Json &r) {
  out.Add(indent, "rule " + r["rule_id"].dump() + " level " + r["rule_level"].dump() + " kind " +
                      r["rule_kind"].dump() + " type " + r["rule_type"].dump() + " flags " +
                      r["rule_flags"].dump() + " [" + Join(r["flags"]) + "] " +
                      Value(r["rule_info"]));
  const Json &m = r["match"];
  // The mode decides which keys of match are read. A mode other than "pattern" and "prefix" takes
  // the last branch and needs first_char and match_mode.
  const std::string mode = m["mode"].get<std::string>();
  if (mode == "pattern") {
    out.Add(indent + 1, "flow: pattern " + Pattern(m["flow_pattern"]));
  } else if (mode == "prefix") {
    out.Add(indent + 1, "flow: prefix " + Value(m["prefix"]) + " (" + m["prefix_len"].dump() +
                            " bytes)");
  } else {
    out.Add(indent + 1, "flow: first char " + Value(m["first_char"]) + " (match_mode " +
                            m["match_mode"].dump() + ")");
  }
  if (m["flow_mark"].get<int>() != 0) out.Add(indent + 1, "flow_mark " + m["flow_mark"].dump());
  const Json &c = r["conditions"];
  // A slot absent from conditions gets no line, so the numbers shown can skip, for example from
  // match1 to match3.
  for (const char *slot : {"match1", "match2", "match3"}) {
    if (c.contains(slot)) MatchSlot(out, indent + 1, slot, c[slot]);
  }
  if (c.contains("param_suffix")) out.Add(indent + 1, "param_suffix " + Value(c["param_suffix"]));
  if (c.contains("script_suffix")) {
    out.Add(indent + 1, "script_suffix " + Value(c["script_suffix"]));
  }
  if (c.contains("script_pattern")) {
    out.Add(indent + 1, "script_pattern " + Pattern(c["script_pattern"]));
  }
  if (c.contains("mail_check")) out.Add(indent + 1, "mail_check " + c["mail_check"].dump());
  // When used is false the functions are still listed, with "(not used)" before them. The
  // param_set line below works the same way.
  if (c.contains("func_filter")) {
    out.Add(indent + 1, std::string("func_filter") +
                            (c["func_filter"]["used"].get<bool>() ? "" : " (not used)") + ": " +
                            Join(c["func_filter"]["functions"]));
  }
  if (c.contains("param_set")) {
    out.Add(indent + 1, std::string("param_set") +
                            (c["param_set"]["used"].get<bool>() ? "" : " (not used)") + ": " +
                            Join(c["param_set"]["endings"]));
  }
  if (!r["fp_table"].is_null()) FpTable(out, indent + 1, r["fp_table"]);
}

// Headings with a count in parentheses take it from the array printed under them, so an empty
// section still shows its heading with 0.
void Database(Lines &out, const Json &db) {
  out.Add(0, "legacy rules database, db_sig " + db["db_sig"].dump());
  out.Add(0, "rules (" + std::to_string(db["rules"].size()) + "):");
  for (const Json &r : db["rules"]) Rule(out, 1, r);
  out.Add(0, "groups (" + std::to_string(db["groups"].size()) + "):");
  for (const Json &g : db["groups"]) {
    out.Add(1, "group " + g["group_id"].dump() + " " + Value(g["group_name"]) + " default " +
                   g["group_default"].dump() + ": rules " + Join(g["members"]));
  }
  out.Add(0, "func_dict (" + std::to_string(db["func_dict"].size()) + "):");
  for (const Json &f : db["func_dict"]) {
    // The name is read as a string and printed bare, so it must not be null; letter and marker go
    // through Value, where null prints as "none".
    out.Add(1, f["name"].get<std::string>() + " letter " + Value(f["letter"]) + " marker " +
                   Value(f["marker"]) + " param_check " + f["param_check"].dump());
  }
  out.Add(0, "letter_map (" + std::to_string(db["letter_map"].size()) + "):");
  for (const Json &l : db["letter_map"]) {
    out.Add(1, Value(l["letter"]) + " -> " + l["function"].get<std::string>());
  }
  out.Add(0, "func_dict_extra: " + Join(db["func_dict_extra"]));
  out.Add(0, "domains: " + Join(db["domains"]));
  out.Add(0, "targets: " + Join(db["targets"]));
  FpTable(out, 0, db["fp_table"]);
  out.Add(0, "param_patterns (" + std::to_string(db["param_patterns"].size()) + "):");
  for (const Json &p : db["param_patterns"]) {
    out.Add(1, "rce_mark " + p["rce_mark"].dump() + ", count " + p["count"].dump() +
                   (p.contains("pattern") ? ", " + Pattern(p["pattern"]) : std::string()));
  }
}

// Shared by arena and mapped dumps. A type other than the first two is taken as a script index, so
// it must have scripts with key and base.
void ArenaContent(Lines &out, const Json &c) {
  const std::string type = c["type"].get<std::string>();
  if (type == "legacy_database") {
    Database(out, c);
  } else if (type == "script_rules") {
    out.Add(0, "per-script rules (" + std::to_string(c["rules"].size()) + ")" +
                   (c.contains("note") ? ": " + c["note"].get<std::string>() : std::string()));
    for (const Json &r : c["rules"]) Rule(out, 1, r);
  } else {
    out.Add(0, "script index (" + std::to_string(c["scripts"].size()) + " scripts):");
    for (const Json &s : c["scripts"]) {
      out.Add(1, Value(s["key"]) + " -> " + Value(s["base"]));
    }
  }
}

// The role goes straight in front of the name, so a caller that gives one includes the trailing
// space; ordinary function rules pass an empty string.
void FunctionRule(Lines &out, const std::string &role, const Json &r) {
  out.Add(1, role + Value(r["name"]) + " letter " + Value(r["letter"]) + " flags " +
                 Hex(r["function_flags"].get<uint64_t>()) + " [" + Join(r["flags"]) + "] at " +
                 r["offset"].dump());
  std::string scanners;
  for (const auto &[name, offset] : r["scanners"].items()) {
    // Scanners with a null offset are left out. If that leaves none, the string stays empty and
    // the line below shows "-".
    if (offset.is_null()) continue;
    if (!scanners.empty()) scanners += ", ";
    scanners += name + " " + offset.dump();
  }
  out.Add(2, "scanners: " + (scanners.empty() ? std::string("-") : scanners));
  for (const Json &f : r["filters"]) {
    out.Add(2, "filter clears bit " + f["target_bit"].dump() + " when {" + Join(f["mask"]) + "}");
  }
  for (const Json &c : r["chains"]) {
    // A chain's group can be null, and then there is no group_id to read. The key itself must
    // still exist.
    std::string group = "none";
    if (!c["group"].is_null()) {
      group = c["group"]["group_id"].dump() + " default " + c["group"]["group_default"].dump();
    }
    out.Add(2, "chain " + c["chain_id"].dump() + " kind " + c["chain_kind"].dump() + " level " +
                   c["chain_level"].dump() + " group " + group + " " + Value(c["chain_name"]) +
                   " mask {" + Join(c["mask"]) + "}");
  }
}

// RenderText calls this only when the document has a header. The scanners, function_rules and
// groups arrays are read without a test and must be there too.
void Combined(Lines &out, const Json &doc) {
  const Json &h = doc["header"];
  out.Add(0, "combined database, " + doc["size"].dump() + " bytes, format " + h["format"].dump() +
                 ", db_sig " + h["db_sig"].dump());
  out.Add(0, "state_words " + h["state_words"].dump() + ", confirm_base " +
                 h["confirm_base"].dump() + ", initial state {" + Join(h["initial_bits"]) + "}");
  out.Add(0, "confirm_table " + Value(h["confirm_table"]) + ", exclude_scanner " +
                 Value(h["exclude_scanner"]) + ", domain_scanner " + Value(h["domain_scanner"]));
  out.Add(0, "scanners (" + std::to_string(doc["scanners"].size()) + "):");
  for (const Json &s : doc["scanners"]) {
    // The offset is required, but size and info are optional, so a line can be as short as "at
    // 128".
    std::string line = "at " + s["offset"].dump();
    if (s.contains("size")) line += ", " + s["size"].dump() + " bytes";
    if (s.contains("info")) line += ", " + s["info"].get<std::string>();
    out.Add(1, line);
  }
  if (doc.contains("note")) out.Add(0, doc["note"].get<std::string>());
  out.Add(0, "function rules (" + std::to_string(doc["function_rules"].size()) + "):");
  // These two rules appear under the heading above but are not in its count, which covers
  // function_rules alone: with both present and three function rules, the heading says 3 and five
  // rules follow.
  if (!doc["rinit_rule"].is_null()) FunctionRule(out, "rinit_rule ", doc["rinit_rule"]);
  if (!doc["mode_rule"].is_null()) FunctionRule(out, "mode_rule ", doc["mode_rule"]);
  for (const Json &r : doc["function_rules"]) FunctionRule(out, "", r);
  out.Add(0, "groups (" + std::to_string(doc["groups"].size()) + "):");
  for (const Json &g : doc["groups"]) {
    out.Add(1, "group " + g["group_id"].dump() + " default " + g["group_default"].dump() +
                   ": chains " + Join(g["chains"]));
  }
}

}  // namespace

// Picks a form by kind and prints the error, if there is one, after it. A form also requires a key
// that holds its content, so a document without that key falls to the last branch and shows just
// its path and kind before the error. The path is required; a missing kind reads as "unknown".
std::string RenderText(const Json &doc) {
  Lines out;
  const std::string kind = doc.value("kind", "unknown");
  const std::string path = doc["path"].get<std::string>();
  if (kind == "arena_dump" && doc.contains("content")) {
    out.Add(0, path + ": arena dump, " + doc["data_size"].dump() + " data bytes, crc " +
                   Hex(doc["crc"].get<uint64_t>()) + ", " + doc["reloc_count"].dump() +
                   " relocation entries");
    ArenaContent(out, doc["content"]);
  } else if (kind == "mapped_dump" && doc.contains("content")) {
    out.Add(0, path + ": mapped dump at " + Hex(doc["mmap_ptr"].get<uint64_t>()) + ", " +
                   doc["data_size"].dump() + " data bytes");
    ArenaContent(out, doc["content"]);
  } else if (kind == "combined_database" && doc.contains("header")) {
    out.Add(0, path + ":");
    Combined(out, doc);
  } else if (kind == "whitelist" && doc.contains("entries")) {
    out.Add(0, path + ": rules whitelist, api version " + doc["api_version"].dump() + ", " +
                   doc["size"].dump() + " bytes, " + std::to_string(doc["entries"].size()) +
                   " lists");
    std::string listing = doc["listing"].get<std::string>();
    // Add ends the text with a newline, so the listing's own last one is cut: a listing of 3
    // characters ending in a newline keeps substr(0, 2). Newlines inside it stay, so the listing
    // keeps its own layout.
    out.Add(0, listing.empty() ? "(no listing)" : listing.substr(0, listing.size() - 1));
  } else if (kind == "exclusion_list" && doc.contains("pattern")) {
    out.Add(0, path + ": exclusion list, " + doc["size"].dump() + " bytes");
    out.Add(1, "pattern: " + Pattern(doc["pattern"]));
  } else {
    out.Add(0, path + ": " + kind);
  }
  // Tested whatever the kind, since content and an error can stand in one document, as for a
  // whitelist whose entries stop partway. The offset key must exist; null leaves out the "at
  // offset" part.
  if (doc.contains("error")) {
    const Json &e = doc["error"];
    out.Add(0, "error: " + e["check"].get<std::string>() +
                   (e["offset"].is_null() ? std::string() : " at offset " + e["offset"].dump()) +
                   ": " + e["reason"].get<std::string>());
  }
  return out.Take();
}

}  // namespace zelt::rules
