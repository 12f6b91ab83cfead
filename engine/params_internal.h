// Internals of the parameter store.
#ifndef ZELT_ENGINE_PARAMS_INTERNAL_H
#define ZELT_ENGINE_PARAMS_INTERNAL_H

namespace zelt {

// The store empty, every value area zero, as at process start.
void ResetParamStoreState();

}  // namespace zelt

#endif  // ZELT_ENGINE_PARAMS_INTERNAL_H
