// The executable's entry.
#include <stdlib.h>

#include "veltaro/teacher/app.hpp"

namespace {
void app_main() { veltaro::teacher::run(); }
}  // namespace

int main() {
  // Neither libcurl nor the web view's processes may write TLS session
  // secrets to a key log. The variable goes here, while no thread exists
  // that could read the environment at the same time and no child process
  // has inherited it.
  unsetenv("SSLKEYLOGFILE");
  veltaro::teacher::tune_allocator();
  app_main();
}
