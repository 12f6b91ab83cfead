// zelt_rules package DIR --name NAME --version VERSION [-o OUTDIR] [--maintainer TEXT]: makes
// the Debian package zelt-rules-NAME_VERSION_all.deb of a compiled set with dpkg-deb. The set's
// files go under /usr/share/zelt-rules/NAME/; the package's postinst installs them with
// `zelt_rules install` on configure, so that a set ships to many servers through apt.
#ifndef ZELT_RULES_PACKAGE_COMMAND_H
#define ZELT_RULES_PACKAGE_COMMAND_H

#include <string_view>

namespace zelt::rules {

// argv[0] is the subcommand name ("package"). Exit status: 0 the package was written; 1 the set,
// the name or the version was refused, or dpkg-deb failed (the reason on stderr, nothing left in
// OUTDIR); 2 usage.
int RunPackage(int argc, char **argv);

// Debian's syntax for what the package command turns into file names and control fields.
// A package name: lower-case letters, digits, '+', '-' and '.', starting with a letter or digit.
bool IsDebianPackageNamePart(std::string_view name);
// A version without epoch: starts with a digit; letters, digits, '.', '+', '~' and '-' (the
// last '-' separates the Debian revision, which must not be empty).
bool IsDebianVersionWithoutEpoch(std::string_view version);

}  // namespace zelt::rules

#endif  // ZELT_RULES_PACKAGE_COMMAND_H
