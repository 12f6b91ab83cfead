// The report of the last database load: why it failed, fell back or loaded degraded, as
// zelt_last_load_error hands it out. Written by the loader only, one part per event of the
// load, in the order they happened.
#ifndef ZELT_DATABASE_LOAD_REPORT_H
#define ZELT_DATABASE_LOAD_REPORT_H

namespace zelt {

// Empties the report: a load that adds nothing was clean.
void ClearLoadReport();

// Appends one part (printf format), separated from the part before by "; ". A part that does
// not fit is cut; the text always ends with its NUL.
void AddLoadReport(const char *format, ...) __attribute__((format(printf, 1, 2)));

// True when some part was added since the last clear.
bool LoadReported();

}  // namespace zelt

#endif  // ZELT_DATABASE_LOAD_REPORT_H
