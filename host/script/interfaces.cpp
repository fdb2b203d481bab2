// Calls from scripts into published interfaces: argument checks and conversions by the
// declared types, results converted back, host exceptions turned into script errors.
#include "interfaces.h"

#include <cstring>
#include <exception>

#include "callable.h"
#include "host/runtime/text.h"
#include "host/sdk/maxscript/exceptions.h"
#include "platform/codepage.h"
#include "printing.h"

namespace brimvault::host::script {

namespace {

// Lets scripts find published interfaces by name, read and set their properties and call their
// functions. A lookup yields a value that holds just an ID and a name; each use resolves the
// descriptor again and matches the member by name, ignoring ASCII case. Reading a function's name
// does not call it but gives a callable value bound to the same ID. Calls, getters and setters all
// go through one path: arguments are converted by declared type, the descriptor is invoked, and
// failures become script errors.
ValueMetaClass Interface_class(L"Interface");

FPInterfaceDesc* resolve(Interface_ID id, const std::wstring& name) {
  FPInterface* iface = GetCOREInterface(id);
  if (!iface) throw RuntimeError(L"Interface " + name + L" is no longer available");
  return iface->GetDesc();
}

// Measures with a null buffer first, then converts into a string of that size. The length leaves
// out the terminating zero, so none ends up inside the result.
std::wstring widen_ansi(const char* text) {
  int length = static_cast<int>(std::strlen(text));
  if (length == 0) return {};
  int needed = platform::multibyte_to_wide(platform::kCodePageAnsi, 0, text, length, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(std::max(needed, 0)), L'\0');
  platform::multibyte_to_wide(platform::kCodePageAnsi, 0, text, length, wide.data(), needed);
  return wide;
}

// Integers, floats and booleans are converted to plain numbers; any other type passes the script
// value itself, flagged by is_pointer. A boolean travels in `i` as 1 or 0, and from_result reads
// it from the same field, so the two must change together.
FPValue to_argument(Value* v, ParamType2 type) {
  FPValue arg;
  arg.type = type;
  switch (type) {
    case TYPE_INT:
      arg.i = v->to_int();
      break;
    case TYPE_FLOAT:
      arg.f = v->to_float();
      break;
    case TYPE_bool:
      arg.i = v->to_bool() ? 1 : 0;
      break;
    default:
      arg.v = v;
      arg.is_pointer = true;
      break;
  }
  return arg;
}

// A null TYPE_VALUE result reads as undefined. Types without a case of their own, TYPE_VOID among
// them, give ok, which is what a setter call returns.
ValuePtr from_result(const FPValue& result, ParamType2 type) {
  switch (type) {
    case TYPE_INT:
      return new Integer(result.i);
    case TYPE_FLOAT:
      return new Float(result.f);
    case TYPE_bool:
      return result.i ? &true_value : &false_value;
    case TYPE_VALUE:
      return result.v ? ValuePtr(result.v) : ValuePtr(&undefined);
    default:
      return &ok;
  }
}

// Runs one call, turning the host's exceptions into script errors; script errors pass.
ValuePtr invoke(FPInterfaceDesc* desc, FunctionID fid, ParamType2 result_type, FPParams& params,
                const std::wstring& what) {
  FPValue result;
  result.type = result_type;
  // Cleared before the call, so that a callee that leaves a TYPE_VALUE result unset yields
  // undefined instead of a stray pointer.
  result.v = nullptr;
  FPStatus status = FPS_FAIL;
  try {
    status = desc->Invoke(fid, 0, result, &params);
  } catch (const MAXException& e) {
    throw RuntimeError(e.message);
  } catch (const MaxSDK::Util::Exception& e) {
    throw RuntimeError(e.message());
  } catch (const std::exception& e) {
    throw RuntimeError(widen_ansi(e.what()));
  }
  if (status == FPS_NO_SUCH_FUNCTION) {
    throw RuntimeError(L"No such function in " + desc->internal_name + L": " + what);
  }
  if (status != FPS_OK) throw RuntimeError(L"Call failed: " + desc->internal_name + L"." + what);
  return from_result(result, result_type);
}

// One function of an interface, bound for calling.
class InterfaceFunction : public Function {
 public:
  // Keeps the ID rather than a descriptor pointer, since a script may store the function and call
  // it much later.
  InterfaceFunction(Interface_ID id, std::wstring interface_name, std::wstring name)
      : Function(&Function_class, std::move(name)),
        id_(id),
        interface_name_(std::move(interface_name)) {}

  ValuePtr call(std::vector<ValuePtr>& args) override {
    FPInterfaceDesc* desc = resolve(id_, interface_name_);
    const FPFunctionDef* def = nullptr;
    for (const FPFunctionDef& f : desc->functions) {
      if (equal_ignoring_ascii_case(f.internal_name, name())) def = &f;
    }
    if (!def) throw RuntimeError(L"No such function in " + interface_name_ + L": " + name());
    // The loop below indexes the declared parameters by argument position, so the counts have to
    // agree before it runs.
    check_arg_count(def->internal_name, args, def->params.size());
    FPParams params;
    for (std::size_t i = 0; i < args.size(); ++i) {
      params.params.append(to_argument(args[i].get(), def->params[i].type));
    }
    return invoke(desc, def->ID, def->result_type, params, def->internal_name);
  }

 private:
  Interface_ID id_;
  std::wstring interface_name_;
};

}  // namespace

InterfaceValue::InterfaceValue(Interface_ID id, std::wstring name)
    : Value(&Interface_class), id_(id), name_(std::move(name)) {}

// Functions are searched before properties, so a function hides a property of the same name.
ValuePtr InterfaceValue::get_property(const std::wstring& name) {
  FPInterfaceDesc* desc = resolve(id_, name_);
  for (const FPFunctionDef& f : desc->functions) {
    if (equal_ignoring_ascii_case(f.internal_name, name))
      return new InterfaceFunction(id_, name_, f.internal_name);
  }
  for (const FPPropDef& p : desc->props) {
    if (!equal_ignoring_ascii_case(p.internal_name, name)) continue;
    if (p.getter_ID == FP_NO_FUNCTION) {
      throw RuntimeError(L"Cannot read write-only property: " + p.internal_name);
    }
    // A getter takes no arguments; the declared property type decides how its result is converted.
    FPParams params;
    return invoke(desc, p.getter_ID, p.prop_type, params, p.internal_name);
  }
  throw RuntimeError(L"Unknown property: \"" + name + L"\" in " + printed(this));
}

// Only properties are searched here, so assigning to the name of a function ends in the unknown
// property error.
void InterfaceValue::set_property(const std::wstring& name, Value* value) {
  FPInterfaceDesc* desc = resolve(id_, name_);
  for (const FPPropDef& p : desc->props) {
    if (!equal_ignoring_ascii_case(p.internal_name, name)) continue;
    if (p.setter_ID == FP_NO_FUNCTION) {
      throw RuntimeError(L"Cannot set read-only property: " + p.internal_name);
    }
    FPParams params;
    params.params.append(to_argument(value, p.prop_type));
    // The setter's result is dropped, but a failed status or an exception still reaches the script
    // as an error.
    invoke(desc, p.setter_ID, TYPE_VOID, params, p.internal_name);
    return;
  }
  throw RuntimeError(L"Unknown property: \"" + name + L"\" in " + printed(this));
}

void InterfaceValue::sprin1(CharStream* out) {
  out->puts((L"<Interface:" + name_ + L">").c_str());
}

// The cast relies on the class tag: Interface_class is local to these definitions and is given to
// InterfaceValue objects alone.
InterfaceValue* as_interface(Value* v) {
  return v->is_kind_of(&Interface_class) ? static_cast<InterfaceValue*>(v) : nullptr;
}

ValuePtr find_interface(const std::wstring& name) {
  for (int i = 0; i < NumCOREInterfaces(); ++i) {
    FPInterfaceDesc* desc = GetCOREInterfaceAt(i)->GetDesc();
    if (equal_ignoring_ascii_case(desc->internal_name, name)) {
      // The value takes the descriptor's spelling of the name, not the caller's, so printing and
      // error messages show the published form.
      return new InterfaceValue(desc->ID, desc->internal_name);
    }
  }
  return {};
}

}  // namespace brimvault::host::script
