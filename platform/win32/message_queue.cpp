// The thread message queue and message-only windows whose procedures are std::functions.

#include "platform/message_queue.h"

#include <windows.h>

#include <mutex>

namespace brimvault::platform {

namespace {

constexpr wchar_t kWindowClass[] = L"BrimvaultMessageWindow";

// Counts dispatch_message calls on this thread, including those that reach no WindowProcedure.
thread_local std::uint64_t t_dispatched = 0;
// The message dispatch_message is delivering: the procedure sees only those, as on POSIX,
// and not the creation and destruction traffic the system sends the window itself.
thread_local const MSG* t_dispatching = nullptr;

// Serves every window of the class. The window owns its WindowProcedure on the heap and keeps the
// pointer in GWLP_USERDATA, which is null until create_window stores it.
LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  auto* procedure = reinterpret_cast<WindowProcedure*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  // This is the last message a window receives, so its procedure is freed here and nowhere else.
  // The slot is cleared first, leaving no dangling pointer in the window.
  if (message == WM_NCDESTROY) {
    SetWindowLongPtrW(window, GWLP_USERDATA, 0);
    delete procedure;
    return DefWindowProcW(window, message, wparam, lparam);
  }
  const MSG* current = t_dispatching;
  // All four fields must match, so a different message sent to the same window while one is being
  // dispatched goes to DefWindowProcW instead.
  if (procedure != nullptr && *procedure && current != nullptr && current->hwnd == window &&
      current->message == message && current->wParam == wparam && current->lParam == lparam) {
    // Cleared before the call, so an identical message sent directly from inside the procedure is
    // not mistaken for the dispatched one.
    t_dispatching = nullptr;
    (*procedure)(WindowMessage{reinterpret_cast<WindowHandle>(window), message, wparam, lparam});
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

HINSTANCE this_module() {
  HMODULE module = nullptr;
  // Looking up an address in this code finds the module that contains it, even a DLL, where a null
  // name would give the executable. The reference count is unchanged, so nothing needs releasing.
  GetModuleHandleExW(
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
      reinterpret_cast<LPCWSTR>(&window_procedure), &module);
  return module;
}

void register_class() {
  static std::once_flag once;
  std::call_once(once, [] {
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = window_procedure;
    window_class.hInstance = this_module();
    window_class.lpszClassName = kWindowClass;
    RegisterClassExW(&window_class);
  });
}

MSG to_msg(const WindowMessage& message) {
  MSG msg{};
  msg.hwnd = reinterpret_cast<HWND>(message.window);
  msg.message = message.message;
  msg.wParam = message.wparam;
  msg.lParam = message.lparam;
  return msg;
}

}  // namespace

ThreadId current_thread_id() {
  // A thread gets its queue with its first call into the window manager; make it now, so that
  // posts to the id just handed out are not refused.
  MSG ignored;
  PeekMessageW(&ignored, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
  return GetCurrentThreadId();
}

WindowHandle create_window(WindowProcedure procedure) {
  register_class();
  HWND window = CreateWindowExW(0, kWindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                this_module(), nullptr);
  if (window == nullptr) return 0;
  // Stored only after creation has succeeded, so a failed creation allocates nothing.
  SetWindowLongPtrW(window, GWLP_USERDATA,
                    reinterpret_cast<LONG_PTR>(new WindowProcedure(std::move(procedure))));
  return reinterpret_cast<WindowHandle>(window);
}

// Must run on the thread that created the window. Destruction sends WM_NCDESTROY, which frees the
// procedure.
void destroy_window(WindowHandle window) {
  DestroyWindow(reinterpret_cast<HWND>(window));
}

bool post_message(const WindowMessage& message) {
  return PostMessageW(reinterpret_cast<HWND>(message.window), message.message, message.wparam,
                      message.lparam) != FALSE;
}

// The message's window field is ignored; peek_message later returns such a message with window 0.
bool post_thread_message(ThreadId thread, const WindowMessage& message) {
  return PostThreadMessageW(static_cast<DWORD>(thread), message.message, message.wparam,
                            message.lparam) != FALSE;
}

// Never waits. On an empty queue it returns false and leaves the output untouched.
bool peek_message(WindowMessage& message) {
  MSG msg;
  if (!PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) return false;
  message.window = reinterpret_cast<WindowHandle>(msg.hwnd);
  message.message = msg.message;
  message.wparam = msg.wParam;
  message.lparam = msg.lParam;
  return true;
}

void translate_message(const WindowMessage& message) {
  const MSG msg = to_msg(message);
  TranslateMessage(&msg);
}

void dispatch_message(const WindowMessage& message) {
  ++t_dispatched;
  const MSG msg = to_msg(message);
  // Dispatches can nest when a procedure pumps messages itself, so the outer message is put back
  // afterwards.
  const MSG* outer = t_dispatching;
  t_dispatching = &msg;
  DispatchMessageW(&msg);
  t_dispatching = outer;
}

std::uint64_t dispatched_count() {
  return t_dispatched;
}

}  // namespace brimvault::platform
