// Function publishing: descriptor loading from a slot sequence, the core-interface registry
// and the call path from Invoke to the dispatch hook.
#include "host/sdk/fnpub/fnpub.h"

#include <algorithm>
#include <cstring>

#include "host/runtime/text.h"

namespace {

// Loads interface descriptors, lists the published ones and passes calls on to them.
// load_descriptor reads a run of slots through SlotReader into local lists and fills in and
// registers the descriptor only after the whole run is accepted, so a malformed one changes
// nothing. The core-interface lookups search the registry, and a descriptor's destructor takes it
// out again. The registry does not own its entries, and is itself never freed, so static
// descriptors can still leave it at exit.
std::vector<FPInterfaceDesc*>& registry() {
  static auto* interfaces = new std::vector<FPInterfaceDesc*>;
  return *interfaces;
}

// Reads the descriptor's 8-byte slots in order.
class SlotReader {
 public:
  SlotReader(const void* args, const std::wstring& interface_name)
      : p_(static_cast<const unsigned char*>(args)), name_(interface_name) {}

  // Uses only the low 32 bits of the slot, so a slot holding 0xFFFFFFFF reads as -1 whatever its
  // upper half contains.
  std::int32_t integer() {
    std::uint64_t slot = next();
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(slot & 0xFFFFFFFFu));
  }

  // The slot holds a pointer to null-terminated text, which is copied, so the caller's string need
  // not outlive the load.
  std::wstring text(const wchar_t* what) {
    std::uint64_t slot = next();
    auto* s = reinterpret_cast<const wchar_t*>(static_cast<std::uintptr_t>(slot));
    if (!s) fail(std::wstring(what) + L" is null");
    return s;
  }

  FunctionID function_id(std::int32_t value, const wchar_t* what, bool none_allowed) {
    // Checked before narrowing to 16 bits, where 40000 would silently become another ID. Only
    // property accessors may be FP_NO_FUNCTION.
    if (value < -32768 || value > 32767 || (!none_allowed && value == FP_NO_FUNCTION)) {
      fail(std::wstring(L"bad ") + what + L" " + std::to_wstring(value));
    }
    return static_cast<FunctionID>(value);
  }

  ParamType2 type(bool result) {
    std::int32_t t = integer();
    // Void is accepted only as a function result, not for a parameter or property.
    if (t == TYPE_FLOAT || t == TYPE_INT || t == TYPE_VALUE || t == TYPE_bool ||
        (result && t == TYPE_VOID)) {
      return t;
    }
    fail(L"unsupported type code " + std::to_wstring(t));
  }

  [[noreturn]] void fail(const std::wstring& why) {
    throw MAXException(L"load_descriptor: " + name_ + L": " + why, 0);
  }

 private:
  // No descriptor needs more slots than this; a list without an end marker stops here.
  static constexpr int kMaxSlots = 1 << 16;

  std::uint64_t next() {
    // Counted before the read, so the slot after the 65536th is refused without being touched.
    if (++count_ > kMaxSlots) fail(L"no end marker");
    std::uint64_t slot = 0;
    // Copying the bytes works for any alignment of the caller's data.
    std::memcpy(&slot, p_, sizeof slot);
    p_ += sizeof slot;
    return slot;
  }

  const unsigned char* p_;
  const std::wstring& name_;
  int count_ = 0;
};

}  // namespace

void FPValue::Loadva(ParamType2 t, va_list ap, bool ptr) {
  switch (t) {
    case TYPE_INT:
    case TYPE_bool:
      // Variadic arguments are promoted: a bool arrives as int and a float as double, so they must
      // be fetched as those types.
      i = va_arg(ap, int);
      break;
    case TYPE_FLOAT:
      f = static_cast<float>(va_arg(ap, double));
      break;
    case TYPE_VALUE:
      v = va_arg(ap, Value*);
      break;
    default:
      throw MAXException(L"FPValue::Loadva: unsupported type code " + std::to_wstring(t), 0);
  }
  type = t;
  is_pointer = ptr;
}

void FPValue::Load(ParamType2 t, ...) {
  va_list ap;
  va_start(ap, t);
  // va_end has to run before the function is left, also when Loadva rejects the type.
  try {
    Loadva(t, ap);
  } catch (...) {
    va_end(ap);
    throw;
  }
  va_end(ap);
}

BaseInterface* BaseInterface::GetInterface(Interface_ID id) {
  return id == GetID() ? this : nullptr;
}

FPStatus FPInterface::Invoke(FunctionID fid, TimeValue t, FPParams* params) {
  FPValue result;
  result.v = nullptr;
  return Invoke(fid, t, result, params);
}

FPStatus FPInterface::Invoke(FunctionID fid, TimeValue t, FPValue& result, FPParams* params) {
  FPParams none;
  // The hook gets an empty parameter list in place of null; that list lives only for this call.
  return _dispatch_fn(fid, t, result, params ? params : &none);
}

FunctionID FPInterface::FindFn(const wchar_t* name) {
  if (!name) return FP_NO_FUNCTION;
  for (const FPFunctionDef& f : GetDesc()->functions) {
    if (brimvault::host::equal_ignoring_ascii_case(f.internal_name, name)) return f.ID;
  }
  return FP_NO_FUNCTION;
}

// The default for interfaces that do not override the hook: every ID is reported as unknown.
FPStatus FPInterface::_dispatch_fn(FunctionID, TimeValue, FPValue&, FPParams*) {
  return FPS_NO_SUCH_FUNCTION;
}

FPInterfaceDesc::~FPInterfaceDesc() {
  // A descriptor that was never loaded, or whose load failed, is not in the registry.
  if (!published_) return;
  auto& interfaces = registry();
  interfaces.erase(std::remove(interfaces.begin(), interfaces.end(), this), interfaces.end());
}

void FPInterfaceDesc::load_descriptor(Interface_ID id, const wchar_t* int_name, StringResID descr,
                                      ClassDesc* class_desc, std::uint16_t flag, const void* args) {
  std::wstring name = int_name ? int_name : L"";
  if (published_) throw MAXException(L"load_descriptor: " + name + L": already loaded", 0);
  if (name.empty()) throw MAXException(L"load_descriptor: the interface has no name", 0);
  if (!(flag & FP_CORE)) {
    throw MAXException(L"load_descriptor: " + name + L": only core interfaces are supported", 0);
  }
  if (!args) throw MAXException(L"load_descriptor: " + name + L": no descriptor", 0);
  for (FPInterfaceDesc* other : registry()) {
    if (other->ID == id || brimvault::host::equal_ignoring_ascii_case(other->internal_name, name)) {
      throw MAXException(L"load_descriptor: " + name +
                             L": an interface with this ID or name "
                             L"is already published (" +
                             other->internal_name + L")",
                         0);
    }
  }

  SlotReader in(args, name);
  std::vector<FPFunctionDef> fns;
  std::vector<FPPropDef> prop_defs;
  // Functions and properties share one set of names, compared without ASCII case. IDs need to be
  // unique among functions only.
  auto check_unique = [&](FunctionID fid, const std::wstring& fn_name) {
    for (const FPFunctionDef& f : fns) {
      if (f.ID == fid) in.fail(L"function ID " + std::to_wstring(fid) + L" used twice");
      if (brimvault::host::equal_ignoring_ascii_case(f.internal_name, fn_name))
        in.fail(L"name " + fn_name + L" used twice");
    }
    for (const FPPropDef& p : prop_defs) {
      if (brimvault::host::equal_ignoring_ascii_case(p.internal_name, fn_name))
        in.fail(L"name " + fn_name + L" used twice");
    }
  };

  // This slot is either a function's ID or a marker that ends the function list, so the next tag
  // is read after each function's last parameter.
  std::int32_t tag = in.integer();
  while (tag != FP_DESCRIPTOR_END && tag != FP_DESCRIPTOR_PROPERTIES) {
    FPFunctionDef f;
    f.ID = in.function_id(tag, L"function ID", false);
    f.internal_name = in.text(L"a function name");
    f.description = in.integer();
    f.result_type = in.type(true);
    f.flags = in.integer();
    std::int32_t count = in.integer();
    if (count < 0 || count > 64) {
      in.fail(f.internal_name + L": bad parameter count " + std::to_wstring(count));
    }
    for (std::int32_t i = 0; i < count; ++i) {
      FPParamDef p;
      p.internal_name = in.text(L"a parameter name");
      p.description = in.integer();
      p.type = in.type(false);
      f.params.push_back(std::move(p));
    }
    check_unique(f.ID, f.internal_name);
    fns.push_back(std::move(f));
    tag = in.integer();
  }
  if (tag == FP_DESCRIPTOR_PROPERTIES) {
    for (tag = in.integer(); tag != FP_DESCRIPTOR_END; tag = in.integer()) {
      FPPropDef p;
      p.getter_ID = in.function_id(tag, L"getter ID", true);
      p.setter_ID = in.function_id(in.integer(), L"setter ID", true);
      p.internal_name = in.text(L"a property name");
      p.description = in.integer();
      p.prop_type = in.type(false);
      // function_id refuses FP_NO_FUNCTION for functions, so this value matches no ID and only the
      // name is compared.
      check_unique(FP_NO_FUNCTION, p.internal_name);
      prop_defs.push_back(std::move(p));
    }
  }

  ID = id;
  internal_name = name;
  description = descr;
  cd = class_desc;
  flags = flag;
  functions = std::move(fns);
  props = std::move(prop_defs);
  registry().push_back(this);
  published_ = true;
}

FPInterface* GetCOREInterface(Interface_ID id) {
  for (FPInterfaceDesc* desc : registry()) {
    if (desc->ID == id) return desc;
  }
  return nullptr;
}

int NumCOREInterfaces() {
  return static_cast<int>(registry().size());
}

// Indexes follow the order of publishing and move down when an earlier descriptor is destroyed.
FPInterface* GetCOREInterfaceAt(int i) {
  if (i < 0 || i >= NumCOREInterfaces()) return nullptr;
  return registry()[static_cast<std::size_t>(i)];
}
