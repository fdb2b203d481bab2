// The host's checked array, as the argument list of a published call uses it.
// Errors: indexing past the end raises MaxSDK::Util::OutOfRangeException (not a std::exception).
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace MaxSDK {
namespace Util {

/// Base of the host's utility exceptions: a wide message.
class Exception {
 public:
  explicit Exception(std::wstring message) : message_(std::move(message)) {}
  virtual ~Exception() = default;
  /// The message text.
  const wchar_t* message() const { return message_.c_str(); }

 private:
  std::wstring message_;
};

/// Raised for an index outside an array.
class OutOfRangeException : public Exception {
 public:
  explicit OutOfRangeException(std::wstring message) : Exception(std::move(message)) {}
};

}  // namespace Util

/// A growable array whose operator[] checks the index.
template <typename T>
class Array {
 public:
  Array() = default;
  /// Number of elements.
  std::size_t length() const { return items_.size(); }
  bool isEmpty() const { return items_.empty(); }
  /// Appends a copy of `item`.
  void append(const T& item) { items_.push_back(item); }
  void removeAll() { items_.clear(); }
  /// Element `index`; raises OutOfRangeException with "Argument index out of bounds, passed
  /// into a MaxSDK::Array::operator[]" when `index` is not below length().
  T& operator[](std::size_t index) {
    check(index);
    return items_[index];
  }
  const T& operator[](std::size_t index) const {
    check(index);
    return items_[index];
  }

 private:
  void check(std::size_t index) const {
    if (index >= items_.size()) {
      throw Util::OutOfRangeException(
          L"Argument index out of bounds, passed into a MaxSDK::Array::operator[]");
    }
  }
  std::vector<T> items_;
};

}  // namespace MaxSDK
