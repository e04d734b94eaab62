// Built for io_uring only: every submission of the process passes here
// (the link wraps io_uring_submit).
//
// Asio's io_uring service (Boost 1.81) prepares its cancellations
// (IORING_OP_ASYNC_CANCEL) without setting their user data, and liburing 2.3
// does not clear it: such an entry keeps the user data of whatever operation
// last used its slot of the ring. Its completion then reaches that
// operation's socket as if it were its own: a read ends with 0 bytes or an
// error it never had, the real completion later lands on the socket's next
// operation (bytes read into one request's buffer are reported to another)
// and a cancelled operation can wait forever. With the user data cleared,
// Asio passes over those completions, as it means to.
#include <liburing.h>

extern "C" int __real_io_uring_submit(struct io_uring* ring);

extern "C" int __wrap_io_uring_submit(struct io_uring* ring) {
  io_uring_sq& sq = ring->sq;
  const unsigned shift = (ring->flags & IORING_SETUP_SQE128) != 0 ? 1 : 0;
  for (unsigned i = sq.sqe_head; i != sq.sqe_tail; ++i) {
    io_uring_sqe& sqe = sq.sqes[(i & sq.ring_mask) << shift];
    if (sqe.opcode == IORING_OP_ASYNC_CANCEL) sqe.user_data = 0;
  }
  return __real_io_uring_submit(ring);
}
