// Internals of the environment capture, for tests.
#ifndef ZELT_REQUEST_ENV_CAPTURE_INTERNAL_H
#define ZELT_REQUEST_ENV_CAPTURE_INTERNAL_H

namespace zelt {

// Empties the global server list and clears its failed flag: the state of a fresh process.
void ResetEnvCaptureState();

}  // namespace zelt

#endif  // ZELT_REQUEST_ENV_CAPTURE_INTERNAL_H
