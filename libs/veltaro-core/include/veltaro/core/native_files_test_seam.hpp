#pragma once
// Test builds only: a hook in the save's commit, so a test can act while a
// file is being written (its moment is otherwise a fraction of a second).
#ifdef VELTARO_TEST_SEAMS
#include <functional>

namespace veltaro::core::native_files::test {

// Called on the commit's blocking-pool thread when its temporary exists and
// the document is about to be written to it; the commit goes on when the
// hook returns. An empty hook removes it.
void set_before_write(std::function<void()> hook);

}  // namespace veltaro::core::native_files::test
#endif
