/*
 * Finds, focuses and closes the program's windows from the test process, over an X connection
 * separate from the harness's. A test gets an id from find_window or wait_window and hands it to
 * focus or close_window. These use the connection unchecked, so x_display_open must have answered
 * true first.
 */
#include "page_commands.hpp"

#include <thread>

#include <fmt/format.h>

// Last: Xlib's macros (None, Status...) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace quorvel::gui {
namespace {

// The test's own X connection for finding and closing the dialog.
Display* x() {
  static Display* d = XOpenDisplay(nullptr);
  return d;
}

}  // namespace

bool x_display_open() {
  return x() != nullptr;
}

std::string ids_js() {
  return fmt::format("const V = '{}', A = '{}', J = '{}';\n", e2e::kVantleId, e2e::kAppId,
                     e2e::kJobId);
}

std::optional<XWindow> find_window(const std::string& title) {
  ::Window root_return, parent_return;
  ::Window* children = nullptr;
  unsigned int count = 0;
  XSync(x(), False);
  // Lists only the root's direct children, so a title on a window nested inside a frame is not
  // seen.
  if (!XQueryTree(x(), DefaultRootWindow(x()), &root_return, &parent_return, &children, &count))
    return std::nullopt;
  std::optional<::Window> found;
  for (unsigned int i = 0; i < count && !found; ++i) {
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(x(), children[i], &attrs) || attrs.map_state != IsViewable) continue;
    char* name = nullptr;
    if (XFetchName(x(), children[i], &name) && name) {
      if (title == name) found = children[i];
      XFree(name);
    }
  }
  if (children) XFree(children);
  return found;
}

// Checks the clock before looking, so a zero timeout finds nothing even when the window is there.
std::optional<XWindow> wait_window(const std::string& title, Ms timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (auto w = find_window(title)) return w;
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

void close_window(XWindow w) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = w;
  event.xclient.message_type = XInternAtom(x(), "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(x(), "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the event goes to the client that created the window. It is a
  // request: the program decides what to do, possibly after this returns.
  XSendEvent(x(), w, False, NoEventMask, &event);
  XFlush(x());
}

void focus(XWindow w) {
  XRaiseWindow(x(), w);
  XSetInputFocus(x(), w, RevertToParent, CurrentTime);
  XFlush(x());
  // Flushing only sends the requests; the pause gives the server and the program time to act on
  // them.
  std::this_thread::sleep_for(300ms);
}

}  // namespace quorvel::gui
