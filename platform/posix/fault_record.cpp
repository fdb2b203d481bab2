// Fault signals as Windows exception records. Linux folds codes that Windows keeps apart
// (a zero divisor and an overflowing quotient, a privileged instruction and a refused address),
// so the faulting instruction is read back and decoded where it tells them apart.

#include "platform/posix/fault_record.h"

#include <cstdint>
#include <cstring>

#include "platform/process.h"

#if !defined(__x86_64__)
#error "fault translation reads the x86-64 signal context"
#endif

namespace brimvault::platform::detail {

namespace {

// A fault this close to the stack pointer is the stack running out.
constexpr std::uintptr_t kStackOverflowReach = 64 * 1024;

// The x87 status word's stack-fault bit and the MXCSR flags that tell denormal from underflow.
constexpr std::uint16_t kX87StackFault = 0x40;
constexpr std::uint32_t kMxcsrDenormal = 0x02;
constexpr std::uint32_t kMxcsrUnderflow = 0x10;
// The page-fault error code: bit 1 a write, bit 4 an instruction fetch.
constexpr greg_t kPageFaultWrite = 0x2;
constexpr greg_t kPageFaultFetch = 0x10;

// A general-protection fault (SI_KERNEL) is either a privileged instruction or an address the
// CPU refuses outright; the instruction bytes tell which.
bool is_privileged_instruction(std::uintptr_t ip) {
  unsigned char code[15];
  const std::size_t n = read_memory(reinterpret_cast<const void*>(ip), code, sizeof code);
  std::size_t i = 0;
  while (i < n && (code[i] == 0x66 || code[i] == 0x67 || code[i] == 0xF0 || code[i] == 0xF2 ||
                   code[i] == 0xF3 || code[i] == 0x2E || code[i] == 0x36 || code[i] == 0x3E ||
                   code[i] == 0x26 || code[i] == 0x64 || code[i] == 0x65 ||
                   (code[i] >= 0x40 && code[i] <= 0x4F))) {
    ++i;
  }
  if (i >= n) return false;
  const unsigned char op = code[i];
  // hlt, cli, sti, in, out, ins, outs
  if (op == 0xF4 || op == 0xFA || op == 0xFB || (op >= 0xE4 && op <= 0xE7) ||
      (op >= 0xEC && op <= 0xEF) || (op >= 0x6C && op <= 0x6F)) {
    return true;
  }
  if (op != 0x0F || i + 1 >= n) return false;
  const unsigned char op2 = code[i + 1];
  // clts, sysret, invd, wbinvd, mov to or from control and debug registers, wrmsr, rdmsr
  if (op2 == 0x06 || op2 == 0x07 || op2 == 0x08 || op2 == 0x09 || (op2 >= 0x20 && op2 <= 0x23) ||
      op2 == 0x30 || op2 == 0x32) {
    return true;
  }
  if ((op2 == 0x00 || op2 == 0x01) && i + 2 < n) {
    const int reg = (code[i + 2] >> 3) & 7;
    // lldt, ltr; lgdt, lidt, lmsw, invlpg
    return op2 == 0x00 ? (reg == 2 || reg == 3) : (reg == 2 || reg == 3 || reg == 6 || reg == 7);
  }
  return false;
}

// The value of x86 register `number` (0 rax, 1 rcx, 2 rdx, 3 rbx, 4 rsp, 5 rbp, 6 rsi, 7 rdi,
// 8-15 r8-r15) in the faulting context.
std::uint64_t register_value(const greg_t* regs, int number) {
  static constexpr int kSlots[16] = {REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP,
                                     REG_RSI, REG_RDI, REG_R8,  REG_R9,  REG_R10, REG_R11,
                                     REG_R12, REG_R13, REG_R14, REG_R15};
  return static_cast<std::uint64_t>(regs[kSlots[number]]);
}

// x86-64 raises the same divide error for a zero divisor and for a quotient that does not fit
// (INT_MIN / -1); Windows tells them apart by the divisor, and so do we. Decodes the div or idiv
// at the instruction pointer; false when it is not one or its divisor cannot be read.
bool divisor_is_zero(const greg_t* regs, bool& zero) {
  const auto ip = static_cast<std::uintptr_t>(regs[REG_RIP]);
  unsigned char code[15];
  const std::size_t n = read_memory(reinterpret_cast<const void*>(ip), code, sizeof code);
  std::size_t i = 0;
  bool operand16 = false;
  for (; i < n; ++i) {
    const unsigned char b = code[i];
    if (b == 0x66) {
      operand16 = true;
    } else if (b == 0x64 || b == 0x65 || b == 0x67) {
      return false;  // fs/gs bases and 32-bit addressing are not worth decoding here
    } else if (b != 0x2E && b != 0x36 && b != 0x3E && b != 0x26 && b != 0xF0 && b != 0xF2 &&
               b != 0xF3) {
      break;
    }
  }
  unsigned rex = 0;
  if (i < n && code[i] >= 0x40 && code[i] <= 0x4F) rex = code[i++];
  if (i + 1 >= n || (code[i] != 0xF6 && code[i] != 0xF7)) return false;
  const bool byte_operand = code[i++] == 0xF6;
  const unsigned modrm = code[i++];
  const unsigned mod = modrm >> 6;
  const unsigned reg = (modrm >> 3) & 7;
  const unsigned rm = modrm & 7;
  if (reg != 6 && reg != 7) return false;
  const std::size_t width = byte_operand ? 1 : (rex & 0x8) != 0 ? 8 : operand16 ? 2 : 4;
  std::uint64_t value = 0;
  if (mod == 3) {
    if (byte_operand && rex == 0 && rm >= 4) {
      value = register_value(regs, static_cast<int>(rm - 4)) >> 8;  // ah, ch, dh, bh
    } else {
      value = register_value(regs, static_cast<int>(rm | ((rex & 0x1) << 3)));
    }
  } else {
    std::uint64_t address = 0;
    if (rm == 4) {
      if (i >= n) return false;
      const unsigned sib = code[i++];
      const unsigned index = ((sib >> 3) & 7) | ((rex & 0x2) << 2);
      const unsigned base = (sib & 7) | ((rex & 0x1) << 3);
      if (index != 4) address = register_value(regs, static_cast<int>(index)) << (sib >> 6);
      if ((sib & 7) == 5 && mod == 0) {
        if (i + 4 > n) return false;
        std::int32_t displacement;
        std::memcpy(&displacement, code + i, 4);
        i += 4;
        address += static_cast<std::uint64_t>(static_cast<std::int64_t>(displacement));
      } else {
        address += register_value(regs, static_cast<int>(base));
      }
    } else if (rm == 5 && mod == 0) {
      if (i + 4 > n) return false;
      std::int32_t displacement;
      std::memcpy(&displacement, code + i, 4);
      i += 4;
      // RIP-relative: from the end of the instruction, which has no immediate.
      address = ip + i + static_cast<std::uint64_t>(static_cast<std::int64_t>(displacement));
    } else {
      address = register_value(regs, static_cast<int>(rm | ((rex & 0x1) << 3)));
    }
    if (mod == 1) {
      if (i >= n) return false;
      address += static_cast<std::uint64_t>(static_cast<std::int8_t>(code[i++]));
    } else if (mod == 2) {
      if (i + 4 > n) return false;
      std::int32_t displacement;
      std::memcpy(&displacement, code + i, 4);
      i += 4;
      address += static_cast<std::uint64_t>(static_cast<std::int64_t>(displacement));
    }
    if (read_memory(reinterpret_cast<const void*>(address), &value, width) != width) return false;
  }
  const std::uint64_t mask = width == 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * width)) - 1;
  zero = (value & mask) == 0;
  return true;
}

std::uint32_t integer_divide_code(const greg_t* regs) {
  bool zero = true;
  return divisor_is_zero(regs, zero) && !zero ? kExceptionIntOverflow : kExceptionIntDivideByZero;
}

void set_access(ExceptionRecord& record, std::uintptr_t kind, std::uintptr_t address) {
  record.number_parameters = 2;
  record.information[0] = kind;
  record.information[1] = address;
}

std::uint32_t float_code(int si_code, const ucontext_t& uc) {
  const auto* fpu = uc.uc_mcontext.fpregs;
  switch (si_code) {
    case FPE_FLTDIV:
      return kExceptionFltDivideByZero;
    case FPE_FLTOVF:
      return kExceptionFltOverflow;
    case FPE_FLTRES:
      return kExceptionFltInexactResult;
    case FPE_FLTSUB:
      return kExceptionArrayBoundsExceeded;
    case FPE_FLTUND:
      // Linux folds the denormal-operand flag into underflow.
      if (fpu != nullptr && (fpu->mxcsr & kMxcsrDenormal) != 0 &&
          (fpu->mxcsr & kMxcsrUnderflow) == 0) {
        return kExceptionFltDenormalOperand;
      }
      return kExceptionFltUnderflow;
    default:
      // Linux folds an x87 stack fault into invalid operation.
      if (fpu != nullptr && (fpu->swd & kX87StackFault) != 0) return kExceptionFltStackCheck;
      return kExceptionFltInvalidOperation;
  }
}

}  // namespace

bool translate_fault(int signo, const siginfo_t& info, const ucontext_t& uc,
                     ExceptionRecord& record, FaultContext& context) {
  if (info.si_code <= 0) return false;
  const greg_t* regs = uc.uc_mcontext.gregs;
  context.instruction_pointer = static_cast<std::uintptr_t>(regs[REG_RIP]);
  context.stack_pointer = static_cast<std::uintptr_t>(regs[REG_RSP]);
  context.frame_pointer = static_cast<std::uintptr_t>(regs[REG_RBP]);
  record.flags = kExceptionNoncontinuable;
  record.address = reinterpret_cast<const void*>(context.instruction_pointer);
  const auto data = reinterpret_cast<std::uintptr_t>(info.si_addr);
  const greg_t error = regs[REG_ERR];
  const std::uintptr_t kind = (error & kPageFaultFetch) != 0   ? kAccessExecute
                              : (error & kPageFaultWrite) != 0 ? kAccessWrite
                                                               : kAccessRead;
  switch (signo) {
    case SIGSEGV:
      if (info.si_code == SI_KERNEL) {
        if (is_privileged_instruction(context.instruction_pointer)) {
          record.code = kExceptionPrivInstruction;
        } else {
          // Windows reports a refused (non-canonical) address as read of all ones.
          record.code = kExceptionAccessViolation;
          set_access(record, kAccessRead, UINTPTR_MAX);
        }
        return true;
      }
      record.code = data + kStackOverflowReach >= context.stack_pointer &&
                            data <= context.stack_pointer + kStackOverflowReach
                        ? kExceptionStackOverflow
                        : kExceptionAccessViolation;
      set_access(record, kind, data);
      return true;
    case SIGBUS:
      if (info.si_code == BUS_ADRALN) {
        record.code = kExceptionDatatypeMisalignment;
      } else {
        record.code = kExceptionInPageError;
        set_access(record, kind, data);
      }
      return true;
    case SIGFPE:
      record.code = info.si_code == FPE_INTDIV   ? integer_divide_code(regs)
                    : info.si_code == FPE_INTOVF ? kExceptionIntOverflow
                                                 : float_code(info.si_code, uc);
      return true;
    default:  // SIGILL
      record.code = info.si_code == ILL_PRVOPC || info.si_code == ILL_PRVREG
                        ? kExceptionPrivInstruction
                        : kExceptionIllegalInstruction;
      return true;
  }
}

}  // namespace brimvault::platform::detail
