// Function publishing: interfaces that native code describes to the host and the host calls by
// function ID.
// Errors: descriptor faults raise MAXException; calls report an unknown ID as a status and let the
// callee's exceptions pass.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>
#include <vector>

#include "host/sdk/fnpub/max_array.h"
#include "host/sdk/fnpub/max_exception.h"
#include "host/sdk/maxscript/value.h"
#include "host/sdk/maxtypes.h"

class ClassDesc;

/// A function's ID within its interface.
using FunctionID = short;
/// The status of a published call.
using FPStatus = int;
/// A string-resource ID (0: none).
using StringResID = int;
/// A host value type code.
using ParamType2 = int;

inline constexpr FPStatus FPS_FAIL = 0;
inline constexpr FPStatus FPS_NO_SUCH_FUNCTION = -1;
inline constexpr FPStatus FPS_OK = 1;

/// Type codes a descriptor may use.
inline constexpr ParamType2 TYPE_FLOAT = 0;
inline constexpr ParamType2 TYPE_INT = 1;
inline constexpr ParamType2 TYPE_VOID = 46;
inline constexpr ParamType2 TYPE_VALUE = 64;
inline constexpr ParamType2 TYPE_bool = 66;

/// Interface flag: a core interface, published as a script global under its name.
inline constexpr std::uint16_t FP_CORE = 0x0004;

/// Markers in a descriptor's slot sequence.
inline constexpr std::int32_t FP_DESCRIPTOR_END = static_cast<std::int32_t>(0xC0000400u);
inline constexpr std::int32_t FP_DESCRIPTOR_PROPERTIES = static_cast<std::int32_t>(0xC0000401u);

/// The function ID meaning "no function" (a property without a setter).
inline constexpr FunctionID FP_NO_FUNCTION = -1;

/// An interface identity: two unsigned 32-bit words.
class Interface_ID {
 public:
  constexpr Interface_ID() = default;
  constexpr Interface_ID(std::uint32_t a, std::uint32_t b) : a_(a), b_(b) {}
  constexpr std::uint32_t PartA() const { return a_; }
  constexpr std::uint32_t PartB() const { return b_; }
  constexpr bool operator==(const Interface_ID&) const = default;

 private:
  std::uint32_t a_ = 0xFFFFFFFF;
  std::uint32_t b_ = 0xFFFFFFFF;
};

/// A typed value passed to or returned from a published function.
class FPValue {
 public:
  FPValue() = default;
  /// Loads a value of `type` from `ap`: TYPE_INT and TYPE_bool read an int, TYPE_FLOAT a
  /// double, TYPE_VALUE a Value pointer; `ptr` records whether the value is held by pointer.
  /// Raises MAXException for any other type.
  void Loadva(ParamType2 type, va_list ap, bool ptr = false);
  /// Loadva over this call's own arguments.
  void Load(ParamType2 type, ...);

  ParamType2 type = TYPE_VOID;
  bool is_pointer = false;
  union {
    int i;
    float f;
    Value* v;
  };
};

/// The arguments of a published call, by position.
class FPParams {
 public:
  FPParams() = default;
  MaxSDK::Array<FPValue> params;
};

/// A parameter of a published function.
struct FPParamDef {
  std::wstring internal_name;
  StringResID description = 0;
  ParamType2 type = TYPE_VALUE;
};

/// A published function.
struct FPFunctionDef {
  FunctionID ID = FP_NO_FUNCTION;
  std::wstring internal_name;
  StringResID description = 0;
  ParamType2 result_type = TYPE_VOID;
  int flags = 0;
  std::vector<FPParamDef> params;
};

/// A published property: its getter and setter function IDs.
struct FPPropDef {
  FunctionID getter_ID = FP_NO_FUNCTION;
  FunctionID setter_ID = FP_NO_FUNCTION;
  std::wstring internal_name;
  StringResID description = 0;
  ParamType2 prop_type = TYPE_VALUE;
};

/// Operator new and delete of host objects (the global ones here).
class MaxHeapOperators {};

class BaseInterface;
class FPInterfaceDesc;

/// An object that hands out interfaces by ID.
class InterfaceServer : public MaxHeapOperators {
 public:
  virtual ~InterfaceServer() = default;
  /// The interface with `id`, or null.
  virtual BaseInterface* GetInterface(Interface_ID id) = 0;
};

/// The base of every interface.
class BaseInterface : public InterfaceServer {
 public:
  /// This object when `id` is its own ID, else null.
  BaseInterface* GetInterface(Interface_ID id) override;
  /// The interface's ID.
  virtual Interface_ID GetID() = 0;
};

/// An interface the host calls by function ID.
class FPInterface : public BaseInterface {
 public:
  /// Calls function `fid` without a result; returns FPS_OK, or FPS_NO_SUCH_FUNCTION for an
  /// unknown ID. Exceptions of the callee pass.
  virtual FPStatus Invoke(FunctionID fid, TimeValue t = 0, FPParams* params = nullptr);
  virtual FPStatus Invoke(FunctionID fid, FPParams* params) { return Invoke(fid, 0, params); }
  /// Calls function `fid` and stores its result in `result`.
  virtual FPStatus Invoke(FunctionID fid, TimeValue t, FPValue& result, FPParams* params = nullptr);
  virtual FPStatus Invoke(FunctionID fid, FPValue& result, FPParams* params = nullptr) {
    return Invoke(fid, 0, result, params);
  }
  /// The function ID of the function named `name` (case-insensitive), or FP_NO_FUNCTION.
  virtual FunctionID FindFn(const wchar_t* name);
  /// The descriptor of this interface.
  virtual FPInterfaceDesc* GetDesc() = 0;

 protected:
  /// The dispatch hook that Invoke calls: runs function `fid` with `p`, storing its result.
  virtual FPStatus _dispatch_fn(FunctionID fid, TimeValue t, FPValue& result, FPParams* p);
};

/// An interface together with its description.
class FPInterfaceDesc : public FPInterface {
 public:
  FPInterfaceDesc() = default;
  /// Withdraws the interface from the host when it was published.
  ~FPInterfaceDesc() override;
  FPInterfaceDesc(const FPInterfaceDesc&) = delete;
  FPInterfaceDesc& operator=(const FPInterfaceDesc&) = delete;

  Interface_ID GetID() override { return ID; }
  FPInterfaceDesc* GetDesc() override { return this; }

  Interface_ID ID;
  std::wstring internal_name;
  StringResID description = 0;
  ClassDesc* cd = nullptr;
  std::uint16_t flags = 0;
  std::vector<FPFunctionDef> functions;
  std::vector<FPPropDef> props;

 protected:
  /// Reads the descriptor from `args`, a sequence of 8-byte slots: per function its ID,
  /// name (pointer to a wide text), description 0, result type, flags, parameter count and per
  /// parameter name, description 0 and type; then optionally FP_DESCRIPTOR_PROPERTIES followed per
  /// property by getter ID, setter ID, name, description 0 and type; then FP_DESCRIPTOR_END.
  /// Integers sit in a slot's low four bytes. Copies every text and, with FP_CORE, publishes the
  /// interface under `int_name`. Raises MAXException for a malformed descriptor, a name or ID
  /// already published, or an interface without FP_CORE.
  void load_descriptor(Interface_ID id, const wchar_t* int_name, StringResID descr,
                       ClassDesc* class_desc, std::uint16_t flag, const void* args);

 private:
  bool published_ = false;
};

/// An interface that exists once for the life of its module.
class FPStaticInterface : public FPInterfaceDesc {};

/// The published core interface with `id`, or null.
FPInterface* GetCOREInterface(Interface_ID id);
/// Number of published core interfaces.
int NumCOREInterfaces();
/// Published core interface `i` (0-based, in publishing order), or null when out of range.
FPInterface* GetCOREInterfaceAt(int i);
