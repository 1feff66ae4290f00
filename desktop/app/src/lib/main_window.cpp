/*
 * Looks up the window labelled main; a null pointer means it does not exist.
 */
#include "main_window.h"

namespace corvane::app {

std::shared_ptr<shellkit::Window> main_window(const shellkit::App& app) {
  return app.window("main");
}

}  // namespace corvane::app
