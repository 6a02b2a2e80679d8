// The text of a failure that escaped a coroutine or a task, for a log line.
#pragma once

#include <exception>
#include <string>

namespace torvane {

inline std::string describeFailure(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace torvane
