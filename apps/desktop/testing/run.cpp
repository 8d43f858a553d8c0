/*
 * Supplies the abort for hung tests, access to the program's executor, and a thread pool on one
 * io_context that a work guard keeps running while idle.
 */
#include "run.hpp"

#include <cstdio>
#include <cstdlib>

#include "runtime/runtime.hpp"

namespace quorvel::testing {

void hung(const char* what) {
  std::fprintf(stderr, "test hung: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

boost::asio::any_io_executor runtime() {
  return platform::runtime_executor();
}

IoThreads::IoThreads(std::size_t n) : guard_(io_.get_executor()) {
  for (std::size_t i = 0; i < n; ++i) threads_.emplace_back([this] { io_.run(); });
}

IoThreads::~IoThreads() {
  guard_.reset();
  // Makes run() return even with tasks pending, so the joins below cannot wait on them.
  io_.stop();
  for (auto& t : threads_) t.join();
}

}  // namespace quorvel::testing
