#include "veltaro/teacher/app.hpp"

namespace {
void app_main() { veltaro::teacher::run(); }
}  // namespace

int main() { app_main(); }
