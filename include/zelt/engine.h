/* Placeholder; filled by its subsystem. */
#ifndef ZELT_ENGINE_H
#define ZELT_ENGINE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif /* ZELT_ENGINE_H */
