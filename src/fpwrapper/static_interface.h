// The base of a published static script interface: it owns the dispatcher table, answers the host's
// dispatch hook and assembles the descriptor list once when registration ends.
// Errors: unknown function IDs return status -1; handler failures leave as exceptions.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fpwrapper/arg_buffer.h"
#include "fpwrapper/dispatcher.h"
#include "fpwrapper/host_calls.h"

namespace brimvault::max3d::fpwrapper {

/// One read-only property as the descriptor lists it.
struct FPPropertyEntry {
  FunctionID getter_id;
  FunctionID setter_id;
  std::wstring name;
  std::int32_t type_code;
};

inline constexpr std::int32_t kPropertiesMarker = static_cast<std::int32_t>(0xC0000401u);
inline constexpr std::int32_t kEndMarker = static_cast<std::int32_t>(0xC0000400u);
inline constexpr std::int32_t kInitialDescriptorBytes = 1024;

/// The size of the descriptor list handed to the host, and the buffer it was built in.
struct FPDescriptorSize {
  std::int32_t slots = 0;
  std::int32_t buffer_capacity = 0;
};

/// Base of interface class T, published to the host with interface flag word `Flags`.
template <class T, std::uint16_t Flags>
class FFStaticInterface : public FPStaticInterface {
 public:
  using DispatcherTable = std::map<FunctionID, std::unique_ptr<FPDispatcher<T>>>;

  /// Collects T's registrations; loads the descriptor when it goes out of scope.
  class FPDescriptorBuilder {
   public:
    /// Registers into `object`'s table; `class_desc` goes to the host's loader as it is.
    FPDescriptorBuilder(T* object, Interface_ID interface_id, std::wstring interface_name,
                        ClassDesc* class_desc)
        : dispatchers_(object->dispatchers_),
          object_(object),
          interfaceId_(interface_id),
          interfaceName_(std::move(interface_name)),
          classDesc_(class_desc) {}

    ~FPDescriptorBuilder() { object_->LoadDescriptor(*this); }

    FPDescriptorBuilder(const FPDescriptorBuilder&) = delete;
    FPDescriptorBuilder& operator=(const FPDescriptorBuilder&) = delete;

    /// Registers a function; `id` -1 takes the next ID of the counter. Unnamed parameters are
    /// "Param1" to "Param8".
    template <class R, class... A>
    requires kIsHandlerShape<R(A...)>
    void AddFunction(R (T::*memberFunction)(A...), std::wstring name, std::wstring p1 = L"Param1",
                     std::wstring p2 = L"Param2", std::wstring p3 = L"Param3",
                     std::wstring p4 = L"Param4", std::wstring p5 = L"Param5",
                     std::wstring p6 = L"Param6", std::wstring p7 = L"Param7",
                     std::wstring p8 = L"Param8", FunctionID id = -1) {
      if (id == -1) id = nextFunctionId_++;
      std::vector<std::wstring> names{std::move(p1), std::move(p2), std::move(p3), std::move(p4),
                                      std::move(p5), std::move(p6), std::move(p7), std::move(p8)};
      dispatchers_[id] = std::make_unique<FPDispatcherImpl<T, R (T::*)(A...)>>(
          id, std::move(name), std::move(names), memberFunction);
    }

    /// Registers a read-only int property; its getter takes the next ID.
    void AddReadOnlyProperty(int (T::*getterFunction)(), std::wstring name) {
      add_property(getterFunction, std::move(name), kTypeCode<int>);
    }
    /// Registers a read-only script-value property; its getter takes the next ID.
    void AddReadOnlyProperty(Value* (T::*getterFunction)(), std::wstring name) {
      add_property(getterFunction, std::move(name), kTypeCode<Value*>);
    }

   private:
    friend class FFStaticInterface;

    template <class R>
    void add_property(R (T::*getter)(), std::wstring name, std::int32_t type_code) {
      const FunctionID id = nextFunctionId_++;
      dispatchers_[id] = std::make_unique<FPDispatcherImpl<T, R (T::*)()>>(
          id, L"", std::vector<std::wstring>{}, getter);
      properties_.push_back(FPPropertyEntry{id, -1, std::move(name), type_code});
    }

    FunctionID nextFunctionId_ = 0;
    std::vector<FPPropertyEntry> properties_;
    DispatcherTable& dispatchers_;
    T* object_;
    Interface_ID interfaceId_;
    std::wstring interfaceName_;
    ClassDesc* classDesc_;
  };

  FFStaticInterface() = default;
  ~FFStaticInterface() override = default;

  FFStaticInterface(const FFStaticInterface&) = delete;
  FFStaticInterface& operator=(const FFStaticInterface&) = delete;

  /// Builds the descriptor list from the table and the builder's properties and hands it to
  /// the host's loader once.
  void LoadDescriptor(FPDescriptorBuilder& builder) {
    FPArgBuffer buffer(kInitialDescriptorBytes);
    for (auto& [id, dispatcher] : dispatchers_) {
      if (!dispatcher->name.empty()) dispatcher->Describe(buffer);
    }
    if (!builder.properties_.empty()) {
      buffer.PushInt(kPropertiesMarker);
      for (const FPPropertyEntry& property : builder.properties_) {
        buffer.PushInt(property.getter_id);
        buffer.PushInt(property.setter_id);
        buffer.PushPointer(property.name.c_str());
        buffer.PushInt(0);
        buffer.PushInt(property.type_code);
      }
    }
    buffer.PushInt(kEndMarker);
    load_descriptor(builder.interfaceId_, builder.interfaceName_.c_str(), 0, builder.classDesc_,
                    Flags, buffer.data());
    descriptorSize_ = FPDescriptorSize{buffer.size() / 8, buffer.capacity()};
  }

  /// What the last LoadDescriptor handed to the host.
  FPDescriptorSize descriptor_size() const { return descriptorSize_; }

  /// The table, in ascending ID order.
  const DispatcherTable& dispatchers() const { return dispatchers_; }

 protected:
  FPStatus _dispatch_fn(FunctionID fid, TimeValue t, FPValue& result, FPParams* p) override {
    const auto found = dispatchers_.find(fid);
    if (found == dispatchers_.end()) return -1;
    found->second->Call(static_cast<T&>(*this), t, result, p);
    return 1;
  }

 private:
  DispatcherTable dispatchers_;
  FPDescriptorSize descriptorSize_;
};

}  // namespace brimvault::max3d::fpwrapper
