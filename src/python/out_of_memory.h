// Running out of memory, told with what was being done and the sizes asked
// for. It stays a std::bad_alloc, which the binding library raises as
// MemoryError with what() as the message.
#pragma once

#include <new>
#include <stdexcept>
#include <string>

namespace zerbal::python {

class OutOfMemory : public std::bad_alloc {
 public:
  explicit OutOfMemory(const std::string& text) : text_(text) {}
  const char* what() const noexcept override { return text_.what(); }

 private:
  std::runtime_error text_;  // holds the text in a string whose copies do not throw
};

}  // namespace zerbal::python
