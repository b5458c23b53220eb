// The main function of every test program: GoogleTest's own, and after the last test the end of
// the runtime's threads (workers, relay threads, blocking pool and the stand-in for the main
// thread). A thread still working while the process destroys its statics races with them:
// OpenSSL frees its locks at exit while a worker that ends a transfer still uses them.
#include <gtest/gtest.h>

#include "lib/runtime.h"

namespace {

class RuntimeThreads : public ::testing::Environment {
 public:
  void TearDown() override {
    quellion::rt::shutdown();
    // The program leaves blocking calls under way; a test waits for them.
    quellion::rt::blocking_pool().stop();
    quellion::rt::blocking_pool().join();
  }
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new RuntimeThreads);
  return RUN_ALL_TESTS();
}
