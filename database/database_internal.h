// The database module's internal interface for the loaders, the checks and the test fixtures:
// the one way to install and clear the global copy, and the path of the database in use.
#ifndef ZELT_DATABASE_DATABASE_INTERNAL_H
#define ZELT_DATABASE_DATABASE_INTERNAL_H

#include "zelt/database.h"

namespace zelt {

// Makes root the global copy: global_copy_root and the five views point into it. &empty_root
// (the combined database in use) gets no views. root must not be NULL.
void InstallGlobalCopy(db_root *root);

// No global copy: global_copy_root and the views NULL. The root's bytes are left alone.
void ClearGlobalCopy();

// Copies path into the database path (zelt_get_current_db_path), cut to 4095 characters; NULL
// empties it.
void SetCurrentDbPath(const char *path);

// The global copy cleared, empty_root zeroed, the database path emptied. The arenas behind a
// copy are not released: that is the loader's (zelt_free_global_copy).
void ResetGlobalCopyState();

// Releases the loaded database (zelt_free_global_copy) and sets the database version to 0.
void ResetLoaderState();

}  // namespace zelt

#endif  // ZELT_DATABASE_DATABASE_INTERNAL_H
