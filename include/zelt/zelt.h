/* The rules library: every public header. */
#ifndef ZELT_ZELT_H
#define ZELT_ZELT_H

#include "zelt/storage.h"
#include "zelt/containers.h"
#include "zelt/database.h"
#include "zelt/combined.h"
#include "zelt/combined_check.h"
#include "zelt/loader.h"
#include "zelt/whitelist.h"
#include "zelt/settings.h"
#include "zelt/engine.h"
#include "zelt/matcher.h"
#include "zelt/chain.h"
#include "zelt/params.h"
#include "zelt/util.h"
#include "zelt/paths.h"
#include "zelt/stats.h"
#include "zelt/buffers.h"
#include "zelt/walk.h"
#include "zelt/filecheck.h"
#include "zelt/funcinfo.h"
#include "zelt/env.h"
#include "zelt/debuglog.h"
#include "zelt/call.h"

#endif /* ZELT_ZELT_H */
