// Dispatchers: one object per published member function, which describes the function to the host
// and calls it with the host's arguments.
// Errors: a std::exception from a handler or from the argument conversion reaches the host as
// MAXException code 0; host exceptions pass unchanged.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "fpwrapper/arg_buffer.h"
#include "fpwrapper/host_calls.h"
#include "support/text.h"

namespace brimvault::max3d::fpwrapper {

/// The host's type code for a handler's result or parameter type.
template <class A>
inline constexpr std::int32_t kTypeCode = -1;
template <>
inline constexpr std::int32_t kTypeCode<float> = 0;
template <>
inline constexpr std::int32_t kTypeCode<int> = 1;
template <>
inline constexpr std::int32_t kTypeCode<void> = 46;
template <>
inline constexpr std::int32_t kTypeCode<Value*> = 64;
template <>
inline constexpr std::int32_t kTypeCode<const std::wstring&> = 64;
template <>
inline constexpr std::int32_t kTypeCode<bool> = 66;

/// The twelve member-function shapes the wrapper can publish.
template <class F>
inline constexpr bool kIsHandlerShape = false;
template <>
inline constexpr bool kIsHandlerShape<bool(const std::wstring&, const std::wstring&)> = true;
template <>
inline constexpr bool kIsHandlerShape<bool()> = true;
template <>
inline constexpr bool kIsHandlerShape<bool(int)> = true;
template <>
inline constexpr bool kIsHandlerShape<void(const std::wstring&)> = true;
template <>
inline constexpr bool kIsHandlerShape<bool(float)> = true;
template <>
inline constexpr bool kIsHandlerShape<Value*(const std::wstring&)> = true;
template <>
inline constexpr bool kIsHandlerShape<int(const std::wstring&)> = true;
template <>
inline constexpr bool kIsHandlerShape<Value*(int, const std::wstring&)> = true;
template <>
inline constexpr bool kIsHandlerShape<Value*(int)> = true;
template <>
inline constexpr bool kIsHandlerShape<int()> = true;
template <>
inline constexpr bool kIsHandlerShape<Value*()> = true;
template <>
inline constexpr bool kIsHandlerShape<bool(int, const std::wstring&)> = true;

/// The abstract dispatcher of one function (or property getter) of interface class T.
template <class T>
class FPDispatcher {
 public:
  /// A function has a name and eight parameter names; a property getter has neither.
  FPDispatcher(FunctionID function_id, std::wstring function_name,
               std::vector<std::wstring> parameter_names)
      : id(function_id), name(std::move(function_name)), param_names(std::move(parameter_names)) {}

  /// Converts the arguments, calls the handler on `object` and stores its result.
  virtual void Call(T& object, TimeValue time, FPValue& result, FPParams* arguments) = 0;
  /// Appends the function's descriptor entries to `buffer`.
  virtual void Describe(FPArgBuffer& buffer) = 0;
  // The table deletes dispatchers through this base.
  virtual ~FPDispatcher() = default;

  FPDispatcher(const FPDispatcher&) = delete;
  FPDispatcher& operator=(const FPDispatcher&) = delete;

  FunctionID id;
  std::wstring name;
  std::vector<std::wstring> param_names;
};

template <class T, class F>
class FPDispatcherImpl;

/// The dispatcher for one member function of shape R(A...) of T.
template <class T, class R, class... A>
requires kIsHandlerShape<R(A...)>
class FPDispatcherImpl<T, R (T::*)(A...)> final : public FPDispatcher<T> {
 public:
  using Handler = R (T::*)(A...);

  /// Binds `handler` under the given ID, name and parameter names.
  FPDispatcherImpl(FunctionID function_id, std::wstring function_name,
                   std::vector<std::wstring> parameter_names, Handler handler)
      : FPDispatcher<T>(function_id, std::move(function_name), std::move(parameter_names)),
        handler_(handler) {}

  void Call(T& object, TimeValue, FPValue& result, FPParams* arguments) override {
    try {
      call(object, result, arguments, std::index_sequence_for<A...>{});
    } catch (const std::exception& error) {
      throw MAXException(to_wstring(error.what()), 0);
    }
  }

  void Describe(FPArgBuffer& buffer) override {
    buffer.PushInt(this->id);
    buffer.PushPointer(this->name.c_str());
    buffer.PushInt(0);
    buffer.PushInt(kTypeCode<R>);
    buffer.PushInt(0);
    buffer.PushInt(static_cast<std::int32_t>(sizeof...(A)));
    std::size_t position = 0;
    ((describe_parameter(buffer, position++, kTypeCode<A>)), ...);
  }

 private:
  void describe_parameter(FPArgBuffer& buffer, std::size_t position, std::int32_t code) const {
    buffer.PushPointer(this->param_names.at(position).c_str());
    buffer.PushInt(0);
    buffer.PushInt(code);
  }

  template <std::size_t... I>
  void call(T& object, FPValue& result, [[maybe_unused]] FPParams* arguments,
            std::index_sequence<I...>) {
    // Converted arguments live in a tuple so that text parameters can bind by reference.
    std::tuple<std::remove_cvref_t<A>...> values{
        fetch_argument<std::remove_cvref_t<A>>(arguments, static_cast<int>(I))...};
    if constexpr (std::is_void_v<R>) {
      (object.*handler_)(std::get<I>(values)...);
    } else {
      store_result(result, (object.*handler_)(std::get<I>(values)...));
    }
  }

  Handler handler_;
};

}  // namespace brimvault::max3d::fpwrapper
