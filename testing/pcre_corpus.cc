#include "testing/pcre_corpus.h"

#include <pcre.h>

#include <cstdio>

namespace zelt::testing {
namespace {

constexpr int kUtf = PCRE_UTF8;
constexpr int kUcp = PCRE_UTF8 | PCRE_UCP;

const PcreCorpusEntry kEntries[] = {
    // Literals, negated characters, anchors and assertions of position.
    {"abc", 0},
    {"abc", PCRE_CASELESS},
    {"^a$", PCRE_MULTILINE},
    {"\\Aa\\Gb\\Kc\\bd\\Be\\Z", 0},
    {"x\\z", PCRE_ANCHORED},
    {"[^x][^y]", PCRE_CASELESS},
    {"a.b.c", PCRE_DOTALL},
    {"a.b\\Cc\\N", 0},
    {"a\\Cb", kUtf},
    {"a b # comment\n c", PCRE_EXTENDED},
    // Character types, newlines and spaces.
    {"\\d\\D\\s\\S\\w\\W\\R\\h\\H\\v\\V\\X", 0},
    {"\\d\\w\\s", PCRE_UCP},
    // Repeats of characters: greedy, lazy, possessive, counted, caseless, negated.
    {"a*b+?c?d??e{2,5}f{3}g*+h++i?+j{2,4}+k{1,}?x", 0},
    {"a*b+?c?d{2,5}e{3}f*+g{2,4}+y", PCRE_CASELESS},
    {"[^a]*[^b]+?[^c]?[^d]{2,3}[^e]{4}[^f]*+[^g]{2,5}+z", 0},
    {"[^a]*[^b]+?[^c]?[^d]{2,3}[^e]{4}[^f]*+[^g]{2,5}+z", PCRE_CASELESS},
    {"a*b", PCRE_UNGREEDY},
    {"a*ab*?bc+cd+?de?ef??fg{2,5}gh{2,5}?h", PCRE_NO_AUTO_POSSESS},
    {"a*ab*?bc+cd+?de?ef??fg{2,5}gh{2,5}?h", PCRE_NO_AUTO_POSSESS | PCRE_CASELESS},
    {"[^a]*a[^b]*?b[^c]+c[^d]+?d[^e]?e[^f]??f[^g]{2,5}g[^h]{2,5}?h[^i]++[^j]?+",
     PCRE_NO_AUTO_POSSESS},
    {"[^a]*a[^b]*?b[^c]+c[^d]+?d[^e]?e[^f]??f[^g]{2,5}g[^h]{2,5}?h[^i]++[^j]?+",
     PCRE_NO_AUTO_POSSESS | PCRE_CASELESS},
    {"[^x]y", 0},
    {"\\x{100}*\\x{101}+?\\x{102}{2,3}\\x{103}{4}\\x{104}*+", kUtf},
    {"\\x{100}*\\x{101}{2,3}\\x{10FFFF}", kUtf | PCRE_CASELESS},
    {"[^\\x{100}]*[^\\x{101}]{2,3}", kUtf | PCRE_CASELESS},
    // Repeats of types and properties.
    {"\\d*\\w+?\\s{2,4}.{3}\\D*+\\S++\\W?+\\H{1,3}+\\R*\\X+", 0},
    {"\\d*?\\d\\d+\\d\\d??\\d\\d{2,5}?\\d", PCRE_NO_AUTO_POSSESS},
    {"\\p{L}*\\p{Lu}+?\\p{Greek}{2}\\P{N}?\\p{Xan}{2,3}+", kUcp},
    // Properties, including the caseless lists of characters with more than one other case.
    {"\\p{Any}\\p{L&}\\p{L}\\p{Lu}\\p{Han}\\p{Xan}\\p{Xps}\\p{Xsp}\\p{Xwd}\\p{Xuc}\\P{Zs}", kUtf},
    {"k\\x{3a3}s\\x{1fbe}", kUtf | PCRE_CASELESS},
    {"[k]+[\\x{3a3}x]", kUtf | PCRE_CASELESS},
    // Classes, extended classes and their repeats.
    {"[a-z]+[^0-9]*?[abc]{2,5}[xy]{3}[q-t]*+[A-F]{1,2}+", 0},
    {"[ab]??a[ab]++[ab]?+", 0},
    {"[\\x{100}-\\x{200}]+[\\x{300}z]?[^\\x{400}]{2,3}", kUtf},
    {"[\\p{L}\\d_]+[\\P{Lu}]", kUcp},
    {"[[:alpha:][:punct:][:graph:][:print:][:space:]]", kUcp},
    {"[\\x{100}a-z\\p{Greek}]{2,5}?", kUtf | PCRE_CASELESS},
    // Back references, numbered and named, repeated, duplicate names.
    {"(a)\\1(b)\\2*\\1{2,3}\\2+?", 0},
    {"(a)\\1", PCRE_CASELESS},
    {"(?<n>a)\\k<n>(?P<m>b)(?P=m)", 0},
    {"(?<n>a)|(?<n>b)\\k<n>", PCRE_DUPNAMES},
    {"(?<n>a)|(?<n>b)\\k<n>", PCRE_DUPNAMES | PCRE_CASELESS},
    {"(?J)(?<n>a)|(?<n>b)(?(<n>)x|y)", 0},
    {"(?J)(?<n>a)|(?<n>b)(?(R&n)x|y)", 0},
    // Recursion and subroutine calls, backward and forward, numbered and named.
    {"a(?R)?b", 0},
    {"(a|b(?1))", 0},
    {"(?1)(a)(?2)(b)", 0},
    {"(?&n)(?<n>x)(?P>n)", 0},
    {"^(\\((?:[^()]|(?1))*\\))$", 0},
    {"(a)(?(R)b|c)(?(R1)d)", 0},
    // Conditional groups: on a group, a name, an assertion, DEFINE, a failed assertion.
    {"(a)?(?(1)b|c)", 0},
    {"(?<q>a)?(?(<q>)b|c)", 0},
    {"(?(?=a)ab|cd)", 0},
    {"(?(?<!a)b|c)", 0},
    {"(?(DEFINE)(?<d>\\d))(?&d)", 0},
    {"(?(?!)a|b)", 0},
    // Lookarounds, atomic groups, possessive and lazy groups, optional groups.
    {"(?=a)(?!b)(?<=ab)(?<!x)c", 0},
    {"(?<=\\x{100}|ab)c", kUtf},
    {"(?>a+)b(?>(a))", 0},
    {"(ab)*+(?:cd)++(e|)*+(?:f|)++", 0},
    {"(ab)*c(ab)*?d(?:a|b)+?(?:x|)*", 0},
    {"(ab)?c(ab)??d(ab){0}e(?:ab){0,3}f", 0},
    {"((a)|b)+", 0},
    {"(a|)*b", 0},
    {"(a)?(?(1)b|)*c", 0},
    {"(a){2,}(?:b|c){3,5}", 0},
    // Verbs and callouts.
    {"(*MARK:x)a(*SKIP)b|(*MARK:longer_name)c", 0},
    {"a(*SKIP:x)b|a(*PRUNE)b|a(*PRUNE:m)c", 0},
    {"a(*THEN)b|c(*THEN:t)d|e(*COMMIT)f|g(*FAIL)|h(*F)", 0},
    {"(a(*ACCEPT))b(?=c(*ACCEPT))", 0},
    {"(*ACCEPT)", 0},
    {"a(?C1)b(?C255)c", 0},
    {"(?(?=a)a|b)c+", PCRE_AUTO_CALLOUT},
    // Options set inside the pattern and start-of-pattern items.
    {"(*UTF8)(*UCP)\\w+\\x{263a}", 0},
    {"(*NO_START_OPT)(*CR)(*BSR_UNICODE)a\\Rb", 0},
    {"(?i)a(?-i)b(?s).(?m)^(?x) c", 0},
    {"(?|(a)|(b))\\1", 0},
    {"(*LIMIT_MATCH=1000)(*LIMIT_RECURSION=100)(*ANYCRLF)a$", 0},
    {"(*CRLF)(*BSR_ANYCRLF)^a\\R", PCRE_FIRSTLINE | PCRE_DOLLAR_ENDONLY},
    {"a\\r\\nb", PCRE_EXTRA | PCRE_NEVER_UTF | PCRE_NEWLINE_ANY},
    {"\\x{263a}+", PCRE_UTF8 | PCRE_NO_UTF8_CHECK},
    {"x(?#comment)y", PCRE_NO_AUTO_CAPTURE},
    {"a+b", PCRE_NO_AUTO_POSSESS},
    {"\\d{3}-\\d{4}", PCRE_JAVASCRIPT_COMPAT},
    // Deep nests of optional copies (more open groups than the walk keeps on its stack).
    {"(?:ab){0,600}", 0},
    {"(a(b(c(d(e(f(g(h(i(j))))))))))", 0},
    // The shape of the rules: anchored paths and flows.
    {"^/var/www/[^/]+/uploads/.*\\.ph(p[3-7]?|tml)$", PCRE_CASELESS},
    {"^(?:e\\|)+(?:k\\|)?f\\|", PCRE_ANCHORED},
};

}  // namespace

std::span<const PcreCorpusEntry> PcreCorpus() { return kEntries; }

std::string DescribeCorpusEntry(const PcreCorpusEntry &entry) {
  char options[16];
  std::snprintf(options, sizeof options, "0x%x", static_cast<unsigned>(entry.options));
  return std::string("/") + entry.regex + "/ options " + options;
}

}  // namespace zelt::testing
