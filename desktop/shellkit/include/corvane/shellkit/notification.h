/*
 * A notification's content as plain data: a title and a body.
 */
#pragma once
#include <string>

namespace corvane::shellkit {

struct Notification {
  std::string title;
  std::string body;
};

}  // namespace corvane::shellkit
