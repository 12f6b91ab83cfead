// Internal interface of the request buffers (zelt/buffers.h). Their state is private to
// request_buffers.cc.
#ifndef ZELT_REQUEST_REQUEST_BUFFERS_INTERNAL_H
#define ZELT_REQUEST_REQUEST_BUFFERS_INTERNAL_H

namespace zelt {

// Returns both buffers to their state at process start: the prepared buffer empty and not
// fixed, the queue buffer not initialised. For tests.
void ResetRequestBuffersState();

}  // namespace zelt

#endif  // ZELT_REQUEST_REQUEST_BUFFERS_INTERNAL_H
