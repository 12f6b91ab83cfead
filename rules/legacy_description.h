// Reading legacy database descriptions: JSON documents with the field names of the model
// (legacy_model.h). A fault of the document throws SourceError (json_reader.h), which names its
// place as a JSON pointer ("/rules/0/flow_mark: out of range").
#ifndef ZELT_RULES_LEGACY_DESCRIPTION_H
#define ZELT_RULES_LEGACY_DESCRIPTION_H

#include <string>
#include <string_view>

#include "rules/json_reader.h"
#include "rules/legacy_model.h"

namespace zelt::rules {

// Reads a description. The document is an object whose members are the LegacyDatabase fields
// plus "scripts" and "whitelists"; every record is an object with the model's field names.
// Unknown members are errors; null stands for an absent text or list. Conventions:
//   - a pattern is a string (the regex) or {"regex", "options", "study", "count"}; options is
//     an integer or an array of PCRE option names ("CASELESS" or "PCRE_CASELESS", the names
//     of pcre_options.h);
//   - func_dict: {"name": {"call_code": "e", "marker": "+", "param_check": 6}, ...};
//   - letter_map: {"e": "eval", ...}; domain_map, func_dict_extra, target_set: arrays of texts;
//   - fp_table: {"keys": [{"key": "***", "entries": [rule, ...]}, ...]};
//   - whitelists: [{"path": "rules_whitelist", "version": 4,
//                   "entries": [{"name": "/var/www/a.php", "ids": [7, 120]}, ...]}, ...];
//   - groups: [{"group_id", "group_name", "group_default", "members": [rule_id, ...]}];
//   - first_char: a one-character string or an integer;
//   - scripts: [{"key": "/var/www/a.php", "base": "a", "rules": [rule, ...]}, ...].
LegacyDescription ParseLegacyDescription(std::string_view json_text);
// The same, from a parsed document.
LegacyDescription ReadLegacyDocument(const json::Json &doc);
LegacyDescription ReadLegacyDescription(const std::string &path);

}  // namespace zelt::rules

#endif  // ZELT_RULES_LEGACY_DESCRIPTION_H
